/*
 * orbmgmt - test stand-in of the management framework's kernel entry
 * orbIoctl. It logs each call and answers with the module parameter
 * "result" (-1: the framework failed to start enrolment).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>

static int result;
module_param(result, int, 0644);
MODULE_PARM_DESC(result, "value every orbIoctl call returns");

static int calls;
module_param(calls, int, 0444);
MODULE_PARM_DESC(calls, "number of orbIoctl calls so far");

int orbIoctl(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7,
	     int a8, int a9)
{
	pr_info("orbmgmt: orbIoctl(%d, %d, %d, %d, %d, %d, %d, %d, %d, %d)\n",
		a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
	WRITE_ONCE(calls, calls + 1);
	return READ_ONCE(result);
}
EXPORT_SYMBOL(orbIoctl);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test stand-in of the management framework entry");
