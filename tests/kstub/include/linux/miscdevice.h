/*
 * Host stand-in: <linux/miscdevice.h>. Registered devices are opened by
 * name from a test (kstub_misc_open) through the same open path as
 * character devices.
 */
#ifndef _LINUX_MISCDEVICE_H
#define _LINUX_MISCDEVICE_H

#include <linux/types.h>
#include <linux/fs.h>

#define MISC_DYNAMIC_MINOR	255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
};

KSTUB_BEGIN_DECLS
int misc_register(struct miscdevice *misc);
int misc_deregister(struct miscdevice *misc);
KSTUB_END_DECLS

#endif /* _LINUX_MISCDEVICE_H */
