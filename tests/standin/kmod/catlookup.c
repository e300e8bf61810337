/*
 * catlookup - test stand-in of the firmware's category lookup module.
 *
 * Resolves the four symbols webfence takes from the real module, so the
 * product links and loads on a stock kernel. Every site gets the category
 * set by the module parameter "category" (default -1: lookup failed); no
 * user is ever known. The two switches are parameters too, so a test can
 * drive them through /sys/module/catlookup/parameters.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/string.h>
#include <linux/types.h>

static int category = -1;
module_param(category, int, 0644);
MODULE_PARM_DESC(category, "category index answered for every site (<0: none)");

int qv_sc_logs;
EXPORT_SYMBOL(qv_sc_logs);
module_param(qv_sc_logs, int, 0644);
MODULE_PARM_DESC(qv_sc_logs, "bit 0: log allowed requests, bit 1: blocked");

int qv_wcf_update;
EXPORT_SYMBOL(qv_wcf_update);
module_param(qv_wcf_update, int, 0644);
MODULE_PARM_DESC(qv_wcf_update, "set to 1 by pass-and-flag rules");

int mapUrlToCategory(const char *name, int kind)
{
	pr_debug("catlookup: %s (kind %d) -> %d\n", name, kind, category);
	return category;
}
EXPORT_SYMBOL(mapUrlToCategory);

int wcfGetUser(char *user, __be32 saddr)
{
	/* nobody is logged in: the caller's buffer stays empty */
	return -1;
}
EXPORT_SYMBOL(wcfGetUser);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test stand-in of the category lookup module");
