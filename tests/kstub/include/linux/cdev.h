/* Host stand-in: <linux/cdev.h>. */
#ifndef _LINUX_CDEV_H
#define _LINUX_CDEV_H

#include <linux/types.h>
#include <linux/kdev_t.h>

/* Only declared here: struct cdev stores pointers to them and never looks inside. */
struct module;
struct file_operations;

struct cdev {
	struct module *owner;
	const struct file_operations *ops;
	dev_t dev;
	unsigned int count;
	int kstub_added;
	int kstub_allocated;
};

KSTUB_BEGIN_DECLS

void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);

KSTUB_END_DECLS

#endif /* _LINUX_CDEV_H */
