/*
 * Character-device numbers, cdevs and the open path a test drives.
 *
 * register_chrdev covers minors 0..255 of its major with its own
 * operations; regions only reserve numbers, and an added cdev makes them
 * openable. Dynamic majors are handed out from 254 downwards.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* Keeps a fixed table of reserved number ranges and a fixed table of added cdevs, and lets a test
   open a device number through whichever one covers it. Ranges come from register_chrdev, which
   gives a whole major with its own operations, or from the two region calls, which reserve numbers
   only. kstub_chrdev_open prefers an added cdev, falls back to a register_chrdev entry, pins the
   owning modules and calls the driver's open method. Read, write, ioctl and release then go
   through the file's operations, and the leftovers hook reports whatever is still registered,
   added or open. */
#define MAX_REGIONS	32
#define MAX_CDEVS	32
#define CHRDEV_MAJOR_MAX	255
#define CHRDEV_DYN_TOP	254

/* One reserved range on one major; used marks a live slot, and a non-NULL fops is what lookups and
   unregister calls use to tell register_chrdev entries from bare regions. */
struct region {
	int used;
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	const char *name;
	const struct file_operations *fops;	/* set by register_chrdev only */
};

static struct region regions[MAX_REGIONS];
static struct cdev *cdevs[MAX_CDEVS];
/* Files returned by the open functions and not yet released; reported as leftovers. */
static int open_files;

/* Host-allocated inode and file pair handed to a test; cdev and chrdev record which lookup found
   the device, and release uses cdev to drop the extra owner reference. */
struct kstub_file {
	struct inode inode;
	struct file file;
	struct cdev *cdev;		/* whose owner is pinned, or NULL */
	struct region *chrdev;		/* register_chrdev entry, or NULL */
};

/* Half-open interval test within one major: [baseminor, baseminor+count) against each live range.
   Example: a live 0+256 range and a request for 10+5 give 10 < 256 and 0 < 15, so they overlap. */
static int overlaps(unsigned int major, unsigned int baseminor,
		    unsigned int count)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++) {
		struct region *r = &regions[i];

		if (!r->used || r->major != major)
			continue;
		if (baseminor < r->baseminor + r->count &&
		    r->baseminor < baseminor + count)
			return 1;
	}
	return 0;
}

/* True if any live range uses the major at all, whatever its minors, so a dynamically picked major
   is wholly unused. */
static int major_in_use(unsigned int major)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++)
		if (regions[i].used && regions[i].major == major)
			return 1;
	return 0;
}

/* Reserves numbers; major 0 asks for a free one. Returns the major or -errno. */
static int add_region(unsigned int major, unsigned int baseminor,
		      unsigned int count, const char *name,
		      const struct file_operations *fops)
{
	int i;

	/* Counts down from CHRDEV_DYN_TOP and takes the first unused major; if 1..254 are all taken, i
	   ends at 0 and the call fails, so major 0 is never handed out. */
	if (major == 0) {
		for (i = CHRDEV_DYN_TOP; i > 0; i--)
			if (!major_in_use((unsigned int)i))
				break;
		if (i == 0)
			return -EBUSY;
		major = (unsigned int)i;
	}
	/* Checked after a dynamic pick too. The last minor, baseminor+count-1, must fit MINORMASK; for
	   example base 0 and count 256 end at minor 255. */
	if (major > CHRDEV_MAJOR_MAX || count == 0 ||
	    baseminor + count - 1 > MINORMASK)
		return -EINVAL;
	if (overlaps(major, baseminor, count))
		return -EBUSY;
	/* With every slot used this gives -ENOMEM even though the numbers themselves were free. */
	for (i = 0; i < MAX_REGIONS; i++) {
		if (!regions[i].used) {
			regions[i].used = 1;
			regions[i].major = major;
			regions[i].baseminor = baseminor;
			regions[i].count = count;
			regions[i].name = name;
			regions[i].fops = fops;
			return (int)major;
		}
	}
	return -ENOMEM;
}

/* A planned fault returns before anything is reserved. */
int register_chrdev(unsigned int major, const char *name,
		    const struct file_operations *fops)
{
	int ret = kstub_fault_check(KSTUB_FAULT_REGISTER_CHRDEV);

	if (ret)
		return ret;
	ret = add_region(major, 0, 256, name, fops);
	if (ret < 0)
		return ret;
	/* A fixed major returns 0 on success, while major 0 returns the major picked; for example,
	   with 254 free, register_chrdev(0, ...) returns 254. */
	return major ? 0 : ret;
}

/* Matches only a register_chrdev entry on this major (fops set, minors 0+256); the name is not
   compared, and a miss warns instead of failing. */
void unregister_chrdev(unsigned int major, const char *name)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++) {
		struct region *r = &regions[i];

		if (r->used && r->fops && r->major == major &&
		    r->baseminor == 0 && r->count == 256) {
			(void)name;
			r->used = 0;
			return;
		}
	}
	kstub_warn("unregister_chrdev of a major that is not registered");
}

/* Always dynamic; *dev is written only on success, with the picked major and the caller's
   baseminor. */
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count,
			const char *name)
{
	int ret = kstub_fault_check(KSTUB_FAULT_ALLOC_CHRDEV_REGION);

	if (ret)
		return ret;
	ret = add_region(0, baseminor, count, name, (const struct file_operations *)0);
	if (ret < 0)
		return ret;
	*dev = MKDEV((unsigned int)ret, baseminor);
	return 0;
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	/* Uses the same fault kind as alloc_chrdev_region, so one planned countdown counts calls of
	   both. */
	int ret = kstub_fault_check(KSTUB_FAULT_ALLOC_CHRDEV_REGION);

	if (ret)
		return ret;
	/* Major 0 would otherwise make add_region pick a dynamic major. */
	if (MAJOR(from) == 0)
		return -EINVAL;
	ret = add_region(MAJOR(from), MINOR(from), count, name,
			 (const struct file_operations *)0);
	return ret < 0 ? ret : 0;
}

/* Needs an exact match of start and count on a bare region; releasing part of a range finds
   nothing and warns. */
void unregister_chrdev_region(dev_t from, unsigned int count)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++) {
		struct region *r = &regions[i];

		if (r->used && !r->fops && r->major == MAJOR(from) &&
		    r->baseminor == MINOR(from) && r->count == count) {
			r->used = 0;
			return;
		}
	}
	kstub_warn("unregister_chrdev_region of numbers that are not registered");
}

/* Zeroing also clears the kstub flags, so a cdev set up this way is not yet added and is never
   freed by cdev_del. */
void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	cdev->ops = fops;
}

/* Marks the zeroed cdev as heap-owned so cdev_del frees it; NULL when a fault is planned or
   kzalloc fails. */
struct cdev *cdev_alloc(void)
{
	struct cdev *p;

	if (kstub_fault_check(KSTUB_FAULT_CDEV_ALLOC))
		return (struct cdev *)0;
	p = kzalloc(sizeof(*p), GFP_KERNEL);
	if (p)
		p->kstub_allocated = 1;
	return p;
}

/* Adding the same cdev twice gives -EBUSY. Ranges of different cdevs are not compared, and
   find_cdev takes whichever sits in the lowest slot. */
int cdev_add(struct cdev *p, dev_t dev, unsigned int count)
{
	int ret = kstub_fault_check(KSTUB_FAULT_CDEV_ADD);
	int i;

	if (ret)
		return ret;
	if (p->kstub_added)
		return -EBUSY;
	for (i = 0; i < MAX_CDEVS; i++) {
		if (!cdevs[i]) {
			/* Set only once a slot is found, so a full table leaves the cdev unchanged. */
			p->dev = dev;
			p->count = count;
			p->kstub_added = 1;
			cdevs[i] = p;
			return 0;
		}
	}
	return -ENOMEM;
}

/* Clears every slot pointing at p; a cdev from cdev_alloc is freed here and must not be touched
   afterwards. */
void cdev_del(struct cdev *p)
{
	int i;

	for (i = 0; i < MAX_CDEVS; i++)
		if (cdevs[i] == p)
			cdevs[i] = (struct cdev *)0;
	p->kstub_added = 0;
	if (p->kstub_allocated)
		kfree(p);
}

/* Testing dev >= p->dev first keeps the unsigned subtraction from wrapping; for example, p->dev
   MKDEV(250,4) with count 2 covers minors 4 and 5. */
static struct cdev *find_cdev(dev_t dev)
{
	int i;

	for (i = 0; i < MAX_CDEVS; i++) {
		struct cdev *p = cdevs[i];

		if (p && dev >= p->dev && dev - p->dev < p->count)
			return p;
	}
	return (struct cdev *)0;
}

/* Only register_chrdev entries can be opened; bare regions just hold numbers. */
static struct region *find_chrdev(dev_t dev)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++) {
		struct region *r = &regions[i];

		if (r->used && r->fops && r->major == MAJOR(dev) &&
		    MINOR(dev) >= r->baseminor &&
		    MINOR(dev) < r->baseminor + r->count)
			return r;
	}
	return (struct region *)0;
}

/* Returns the file, or NULL with *err set; err may be NULL. */
struct kstub_file *kstub_chrdev_open(unsigned int major, unsigned int minor,
				     int *err)
{
	struct kstub_file *f;
	dev_t dev = MKDEV(major, minor);
	struct cdev *cd = find_cdev(dev);
	/* The register_chrdev table is searched only when no added cdev covers the number. */
	struct region *cr = cd ? (struct region *)0 : find_chrdev(dev);
	const struct file_operations *fops;
	int ret;

	if (err)
		*err = 0;
	if (!cd && !cr) {
		if (err)
			*err = -ENXIO;
		return (struct kstub_file *)0;
	}
	fops = cd ? cd->ops : cr->fops;
	/* The cdev owner is pinned before the fops owner, and each failure path drops the references
	   already taken, so a NULL result holds none; a GOING module refuses and gives -ENXIO. */
	if (cd && !try_module_get(cd->owner)) {
		if (err)
			*err = -ENXIO;
		return (struct kstub_file *)0;
	}
	/* A cdev with no operations fails here with -ENXIO as well. */
	if (!fops || !try_module_get(fops->owner)) {
		if (cd)
			module_put(cd->owner);
		if (err)
			*err = -ENXIO;
		return (struct kstub_file *)0;
	}
	/* kstub_host_zalloc aborts rather than returning NULL, so there is no check. */
	f = kstub_host_zalloc(sizeof(*f));
	f->inode.i_rdev = dev;
	f->inode.i_cdev = cd;
	f->file.f_op = fops;
	f->cdev = cd;
	f->chrdev = cr;
	/* A failing open drops both references, frees the file and hands its error to the caller
	   unchanged. */
	if (fops->open) {
		ret = fops->open(&f->inode, &f->file);
		if (ret) {
			module_put(fops->owner);
			if (cd)
				module_put(cd->owner);
			kstub_host_free(f);
			if (err)
				*err = ret;
			return (struct kstub_file *)0;
		}
	}
	/* Counted only after open succeeds, matching the decrement in release. */
	open_files++;
	return f;
}

/* The driver's result is returned, but the references are dropped and f is freed whatever it says. */
int kstub_chrdev_release(struct kstub_file *f)
{
	const struct file_operations *fops = f->file.f_op;
	int ret = 0;

	if (fops->release)
		ret = fops->release(&f->inode, &f->file);
	module_put(fops->owner);
	if (f->cdev)
		module_put(f->cdev->owner);
	kstub_host_free(f);
	open_files--;
	return ret;
}

/* unlocked_ioctl takes precedence over ioctl; -ENOTTY when neither exists. */
long kstub_chrdev_ioctl(struct kstub_file *f, unsigned int cmd,
			unsigned long arg)
{
	const struct file_operations *fops = f->file.f_op;

	if (fops->unlocked_ioctl)
		return fops->unlocked_ioctl(&f->file, cmd, arg);
	if (fops->ioctl)
		return fops->ioctl(&f->inode, &f->file, cmd, arg);
	return -ENOTTY;
}

/* Works on a copy of f_pos and stores it back only on a non-negative result, so a failed read
   leaves the position alone. */
long kstub_chrdev_read(struct kstub_file *f, void *buf, size_t count)
{
	const struct file_operations *fops = f->file.f_op;
	loff_t pos = f->file.f_pos;
	ssize_t ret;

	if (!fops->read)
		return -EINVAL;
	ret = fops->read(&f->file, (char __user *)buf, count, &pos);
	if (ret >= 0)
		f->file.f_pos = pos;
	return (long)ret;
}

/* Same position rule as kstub_chrdev_read. */
long kstub_chrdev_write(struct kstub_file *f, const void *buf, size_t count)
{
	const struct file_operations *fops = f->file.f_op;
	loff_t pos = f->file.f_pos;
	ssize_t ret;

	if (!fops->write)
		return -EINVAL;
	ret = fops->write(&f->file, (const char __user *)buf, count, &pos);
	if (ret >= 0)
		f->file.f_pos = pos;
	return (long)ret;
}

/* Same pinning and open sequence for operations not reached by a device number; the inode stays
   zeroed, and cdev stays NULL, so release drops only the fops owner. */
struct kstub_file *kstub_fops_open(const struct file_operations *fops,
				   int *err)
{
	struct kstub_file *f;
	int ret;

	if (err)
		*err = 0;
	if (!fops || !try_module_get(fops->owner)) {
		if (err)
			*err = -ENXIO;
		return (struct kstub_file *)0;
	}
	f = kstub_host_zalloc(sizeof(*f));
	f->file.f_op = fops;
	if (fops->open) {
		ret = fops->open(&f->inode, &f->file);
		if (ret) {
			module_put(fops->owner);
			kstub_host_free(f);
			if (err)
				*err = ret;
			return (struct kstub_file *)0;
		}
	}
	open_files++;
	return f;
}

/* Searches both kinds of range and returns the name pointer given at registration, or NULL. */
const char *kstub_chrdev_name(unsigned int major, unsigned int minor)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++) {
		struct region *r = &regions[i];

		if (r->used && r->major == major && minor >= r->baseminor &&
		    minor < r->baseminor + r->count)
			return r->name;
	}
	return (const char *)0;
}

/* Bare regions only, first match in slot order, -1 if none; each compared name must be non-NULL
   for strcmp. */
int kstub_chrdev_region_major(const char *name)
{
	int i;

	for (i = 0; i < MAX_REGIONS; i++)
		if (regions[i].used && !regions[i].fops &&
		    strcmp(regions[i].name, name) == 0)
			return (int)regions[i].major;
	return -1;
}

int kstub_cdev_present(unsigned int major, unsigned int minor)
{
	return find_cdev(MKDEV(major, minor)) != (struct cdev *)0;
}

/* One line per live range and per added cdev, plus a summary line whose count is the number of
   open files; for example, two ranges and three open files give 5. */
static int kstub_chrdev_leftovers(struct kstub_buf *b)
{
	int i, n = 0;

	for (i = 0; i < MAX_REGIONS; i++) {
		struct region *r = &regions[i];

		if (!r->used)
			continue;
		kstub_buf_printf(b, "%s %u:%u+%u \"%s\" still registered\n",
				 r->fops ? "chrdev" : "region", r->major,
				 r->baseminor, r->count, r->name);
		n++;
	}
	for (i = 0; i < MAX_CDEVS; i++) {
		if (!cdevs[i])
			continue;
		kstub_buf_printf(b, "cdev %u:%u still added\n",
				 MAJOR(cdevs[i]->dev), MINOR(cdevs[i]->dev));
		n++;
	}
	if (open_files) {
		kstub_buf_printf(b, "%d device file(s) still open\n", open_files);
		n += open_files;
	}
	return n;
}

/* No reset hook, so kstub_reset leaves these tables as they are. */
KSTUB_PART(chrdev, NULL, kstub_chrdev_leftovers)
