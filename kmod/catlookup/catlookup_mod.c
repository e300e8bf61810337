/*
 * catlookup - site categories and logged-in users for the SITECATEGORY
 * target (webfence), from tables that user space loads.
 *
 * Exports mapUrlToCategory, wcfGetUser and the two switches qv_sc_logs and
 * qv_wcf_update (also module parameters). The category database and the
 * user table arrive whole through /dev/catlookup (include/catlookup_dev.h),
 * are checked completely, and replace the loaded ones with one pointer
 * store; readers in softirq context follow that pointer under RCU and take
 * no lock. The old table is freed after a grace period.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <asm/atomic.h>
#include <asm/uaccess.h>

#include <catlookup_dev.h>
#include "catdb.h"

/* Value of `kind` that marks a DNS query name. Only such names count in `ST_DNS` and are noted in
   the unknown-name table. */
#define CATLOOKUP_KIND_DNS 1
/* webfence's name buffers hold 1024 characters and a terminating zero */
#define CATLOOKUP_NAME_READ 1024
/* Slots in the unknown-name table. When every slot is taken, a new name replaces the least counted
   entry, so the table never grows. */
#define UNKNOWN_SLOTS 32
/* Size of the buffer that an open file's statistics text is formatted into. `stats_text` cuts the
   text to fit, so the last unknown-name lines are lost first. */
#define STATS_TEXT 12288

int qv_sc_logs;
EXPORT_SYMBOL(qv_sc_logs);
module_param(qv_sc_logs, int, 0644);
MODULE_PARM_DESC(qv_sc_logs, "bit 0: log allowed requests, bit 1: log blocked requests");

int qv_wcf_update;
EXPORT_SYMBOL(qv_wcf_update);
module_param(qv_wcf_update, int, 0644);
MODULE_PARM_DESC(qv_wcf_update, "set to 1 when a pass-and-flag rule passed a blocked site");

/* Only matters while no database is loaded. Once one is, unknown and malformed names still answer
   0. */
static int fail_closed;
module_param(fail_closed, int, 0644);
MODULE_PARM_DESC(fail_closed,
		 "nonzero: without a database answer -1 (lookup failed: the target drops the request) instead of 0");

/* 64 << 20 is 64 MiB. `catlookup_write` checks this before allocating anything. */
static unsigned int max_image_size = 64 << 20;
module_param(max_image_size, uint, 0644);
MODULE_PARM_DESC(max_image_size, "largest database or user table accepted, in bytes");

/* A validated database. `view` is what `catdb_check` filled in over `image`, so it refers into
   `image`, and both are freed together once no reader can hold them. */
struct loaded_db {
	struct catdb view;
	void *image;
	size_t size;
};

struct loaded_users {
	struct catdb_users view;
	void *image;
};

/* The published tables: NULL before the first successful load and again after unload. They are
   written only under `load_lock` with `rcu_assign_pointer` and read under `rcu_read_lock`. */
static struct loaded_db *cur_db;
static struct loaded_users *cur_users;
/* serialises loads; readers never take it */
static DEFINE_MUTEX(load_lock);

/* Indexes into `stats`. `ST_COUNT` sizes the array, so a new counter goes before it and needs its
   own line in `stats_text`. */
enum {
	ST_LOOKUPS,
	ST_DNS,
	ST_FOUND,
	ST_UNKNOWN,
	ST_MALFORMED,
	ST_NO_DB,
	ST_NOTE_BUSY,
	ST_COUNT
};
static atomic_t stats[ST_COUNT];

/*
 * The names most asked in DNS queries that the database does not know
 * (space-saving count: a new name takes the place of the least counted
 * one and starts from its count, so often asked names stay).
 */
struct unknown_name {
	/* Estimated number of queries. After a takeover it includes the count of the name that was
	   replaced, so it can overstate. */
	unsigned int count;
	unsigned char len;
	char name[CATDB_NAME_MAX];
};
static struct unknown_name unknown[UNKNOWN_SLOTS];
static DEFINE_SPINLOCK(unknown_lock);

/* Notes a DNS name the database did not know, in normalized form, so spellings that normalize
   alike count as one entry. Names that `catdb_normalize` rejects (n <= 0) are not noted. */
static void note_unknown(const char *name, size_t len)
{
	char norm[CATDB_NAME_MAX];
	unsigned int labels, i, low = 0;
	int n = catdb_normalize(name, len, norm, &labels);

	if (n <= 0)
		return;
	/* a busy table is skipped rather than waited for */
	if (!spin_trylock_bh(&unknown_lock)) {
		atomic_inc(&stats[ST_NOTE_BUSY]);
		return;
	}
	/* One pass does two jobs: it looks for the name and it tracks the lowest-counted slot, with
	   the first such slot winning a tie. Empty slots have count 0, so they are filled before any
	   entry is replaced. */
	for (i = 0; i < UNKNOWN_SLOTS; i++) {
		if (unknown[i].len == n && !memcmp(unknown[i].name, norm, n)) {
			unknown[i].count++;
			goto out;
		}
		if (unknown[i].count < unknown[low].count)
			low = i;
	}
	/* The name was not found, so it takes the least counted slot and starts from that count plus
	   one. For example, replacing a slot counted 3 gives the new name 4. */
	unknown[low].count++;
	unknown[low].len = n;
	memcpy(unknown[low].name, norm, n);
out:
	spin_unlock_bh(&unknown_lock);
}

/* Reads the published pointer once under RCU, so the view cannot be freed during the lookup.
   `*loaded` tells the caller whether a database was there, because `catdb_lookup` is given NULL
   when none is. At most 1024 bytes of the name are read. */
static int lookup(const char *name, int *loaded)
{
	struct loaded_db *db;
	size_t len = strnlen(name, CATLOOKUP_NAME_READ);
	int cat;

	rcu_read_lock();
	db = rcu_dereference(cur_db);
	*loaded = db != NULL;
	cat = catdb_lookup(db ? &db->view : NULL, name, len);
	rcu_read_unlock();
	return cat;
}

/* Returns the category when the name is found, and 0 for unknown, malformed or NULL names. With no
   database it returns 0, or -1 if `fail_closed` is set. Every call adds to `ST_LOOKUPS` and to
   exactly one outcome counter. */
int mapUrlToCategory(const char *name, int kind)
{
	int loaded, cat;

	atomic_inc(&stats[ST_LOOKUPS]);
	if (kind == CATLOOKUP_KIND_DNS)
		atomic_inc(&stats[ST_DNS]);
	if (!name) {
		atomic_inc(&stats[ST_MALFORMED]);
		return 0;
	}
	cat = lookup(name, &loaded);
	pr_debug("catlookup: %.*s (kind %d) -> %d\n",
		 (int)strnlen(name, CATLOOKUP_NAME_READ), name, kind, cat);
	if (!loaded) {
		atomic_inc(&stats[ST_NO_DB]);
		return fail_closed ? -1 : 0;
	}
	if (cat >= 0) {
		atomic_inc(&stats[ST_FOUND]);
		return cat;
	}
	/* `CATDB_MALFORMED` is one of the negative results. Any other negative result is counted as
	   unknown. */
	if (cat == CATDB_MALFORMED) {
		atomic_inc(&stats[ST_MALFORMED]);
		return 0;
	}
	atomic_inc(&stats[ST_UNKNOWN]);
	if (kind == CATLOOKUP_KIND_DNS)
		note_unknown(name, strnlen(name, CATLOOKUP_NAME_READ));
	return 0;
}
EXPORT_SYMBOL(mapUrlToCategory);

/* Copies the user logged in from `saddr` into `user`, as at most `CATDB_USERNAME_MAX` characters
   plus a terminator. `saddr` is used as it stands, without byte-order conversion. Returns 0 with a
   name; otherwise returns -1 and leaves an empty string. */
int wcfGetUser(char *user, __be32 saddr)
{
	struct loaded_users *users;
	const char *name = NULL;
	int n = 0;

	if (!user)
		return -1;
	rcu_read_lock();
	users = rcu_dereference(cur_users);
	if (users)
		name = catdb_user_find(&users->view, (u32)saddr);
	if (name) {
		/* The copy stays inside the read-side section because `name` points into the table, which
		   may be freed after `rcu_read_unlock`. */
		while (n < CATDB_USERNAME_MAX && name[n]) {
			user[n] = name[n];
			n++;
		}
	}
	rcu_read_unlock();
	user[n] = '\0';
	return n ? 0 : -1;
}
EXPORT_SYMBOL(wcfGetUser);

static void free_db(struct loaded_db *db)
{
	if (db) {
		vfree(db->image);
		kfree(db);
	}
}

static void free_users(struct loaded_users *users)
{
	if (users) {
		vfree(users->image);
		kfree(users);
	}
}

/* Handed to `catdb_check` so that checking a large image can give up the CPU. Loads run in process
   context, from `write`. */
static void check_yield(void)
{
	cond_resched();
}

/* Takes over image on success. */
static int load_db(void *image, size_t len)
{
	struct loaded_db *db, *old;
	int err;

	db = kmalloc(sizeof(*db), GFP_KERNEL);
	if (!db)
		return -ENOMEM;
	/* The image is checked completely before it is published, and outside `load_lock`, so a
	   refused image never becomes visible. On success `image` belongs to the new table; on error
	   the caller still owns it. */
	err = catdb_check(&db->view, image, len, check_yield);
	if (err) {
		printk("<3>catlookup: database of %lu bytes refused: %s; the loaded one stays\n",
		       (unsigned long)len, catdb_strerror(err));
		kfree(db);
		return -EINVAL;
	}
	db->image = image;
	db->size = len;
	/* The mutex orders concurrent loads, so each load frees exactly the table it replaced. */
	mutex_lock(&load_lock);
	old = cur_db;
	rcu_assign_pointer(cur_db, db);
	mutex_unlock(&load_lock);
	/* Waits for every reader that might still hold `old`. Freeing it before this would let a
	   softirq lookup read freed memory. */
	synchronize_rcu();
	free_db(old);
	printk("<6>catlookup: database loaded: %u names, %lu bytes\n",
	       db->view.hdr->names, (unsigned long)len);
	return 0;
}

static int load_users(void *image, size_t len)
{
	struct loaded_users *users, *old;
	int err;

	users = kmalloc(sizeof(*users), GFP_KERNEL);
	if (!users)
		return -ENOMEM;
	err = catdb_users_check(&users->view, image, len);
	if (err) {
		printk("<3>catlookup: user table of %lu bytes refused: %s; the loaded one stays\n",
		       (unsigned long)len, catdb_strerror(err));
		kfree(users);
		return -EINVAL;
	}
	users->image = image;
	mutex_lock(&load_lock);
	old = cur_users;
	rcu_assign_pointer(cur_users, users);
	mutex_unlock(&load_lock);
	synchronize_rcu();
	free_users(old);
	printk("<6>catlookup: user table loaded: %u users\n", users->view.count);
	return 0;
}

/* One write is one whole image: a database or a user table. */
static ssize_t catlookup_write(struct file *file, const char __user *buf,
			       size_t len, loff_t *ppos)
{
	void *image;
	int err;

	/* Loading requires `CAP_NET_ADMIN`. Reads and ioctl lookups are not checked. */
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	/* An oversized write gets `-EFBIG` and a log line. An empty write gets `-EINVAL` without one. */
	if (len > max_image_size) {
		printk("<3>catlookup: image of %lu bytes refused: larger than max_image_size %u; the loaded one stays\n",
		       (unsigned long)len, max_image_size);
		return -EFBIG;
	}
	if (len == 0)
		return -EINVAL;
	image = vmalloc(len);
	if (!image)
		return -ENOMEM;
	if (copy_from_user(image, buf, len)) {
		vfree(image);
		return -EFAULT;
	}
	/* `catdb_kind` decides from the image's content. Anything not marked 'u' goes to `load_db`,
	   whose check refuses images that are neither kind. */
	if (catdb_kind(image, len) == 'u')
		err = load_users(image, len);
	else
		err = load_db(image, len);
	/* On refusal the image is still owned here. On success it belongs to the loaded table and must
	   not be freed. */
	if (err) {
		vfree(image);
		return err;
	}
	/* Returning `len` reports the whole image as taken; a partial write is never reported. */
	return len;
}

/* Formats the counters and the unknown-name list into `buf` and returns at most size - 1. Only the
   table sizes are read under RCU, so a load that happens while the text is built changes nothing
   here. */
static int stats_text(char *buf, size_t size)
{
	struct loaded_db *db;
	struct loaded_users *users;
	unsigned int names = 0, nusers = 0, i, k;
	unsigned long bytes = 0;
	struct unknown_name *top;
	int n;

	rcu_read_lock();
	db = rcu_dereference(cur_db);
	if (db) {
		names = db->view.hdr->names;
		bytes = db->size;
	}
	users = rcu_dereference(cur_users);
	if (users)
		nusers = users->view.count;
	rcu_read_unlock();

	n = snprintf(buf, size,
		     "database: %s, %u names, %lu bytes\n"
		     "users: %u\n"
		     "lookups: %u\n"
		     "dns lookups: %u\n"
		     "found: %u\n"
		     "unknown: %u\n"
		     "malformed: %u\n"
		     "without database: %u\n"
		     "unknown names not noted (busy): %u\n"
		     "most asked unknown names (dns):\n",
		     db ? "loaded" : "none", names, bytes, nusers,
		     atomic_read(&stats[ST_LOOKUPS]),
		     atomic_read(&stats[ST_DNS]), atomic_read(&stats[ST_FOUND]),
		     atomic_read(&stats[ST_UNKNOWN]),
		     atomic_read(&stats[ST_MALFORMED]),
		     atomic_read(&stats[ST_NO_DB]),
		     atomic_read(&stats[ST_NOTE_BUSY]));

	/* Works on a copy so the spinlock is held only for the `memcpy`, and sorting does not block
	   `note_unknown`. If the allocation fails, the list is left out. */
	top = kmalloc(sizeof(unknown), GFP_KERNEL);
	if (!top)
		return n;
	spin_lock_bh(&unknown_lock);
	memcpy(top, unknown, sizeof(unknown));
	spin_unlock_bh(&unknown_lock);
	/* most counted first; 32 entries, a selection sort will do */
	for (i = 0; i < UNKNOWN_SLOTS && n < (int)size; i++) {
		unsigned int best = i;
		struct unknown_name t;

		for (k = i + 1; k < UNKNOWN_SLOTS; k++)
			if (top[k].count > top[best].count)
				best = k;
		/* Each pass moves the largest remaining count to slot `i`, so the first zero count means
		   only empty slots remain. */
		if (!top[best].count)
			break;
		t = top[i];
		top[i] = top[best];
		top[best] = t;
		/* `snprintf` returns the length it would have written, so `n` can pass `size`. The loop
		   test then stops, and the return clamps to size - 1, which is what `buf` actually holds. */
		n += snprintf(buf + n, size - n, "%8u %.*s\n", top[i].count,
			      (int)top[i].len, top[i].name);
	}
	kfree(top);
	return n < (int)size ? n : (int)size - 1;
}

/* Each open reads one snapshot of the counters. */
static int catlookup_open(struct inode *inode, struct file *file)
{
	file->private_data = NULL;
	return 0;
}

static ssize_t catlookup_read(struct file *file, char __user *buf,
			      size_t count, loff_t *ppos)
{
	/* The text is built on the first read and kept until release. Reading in small pieces
	   therefore sees one consistent snapshot, and fresh counters need a new open. */
	char *text = file->private_data;
	size_t len, pos;

	if (!text) {
		text = kmalloc(STATS_TEXT, GFP_KERNEL);
		if (!text)
			return -ENOMEM;
		stats_text(text, STATS_TEXT);
		file->private_data = text;
	}
	len = strlen(text);
	if (*ppos < 0)
		return -EINVAL;
	if (*ppos >= (loff_t)len)
		return 0;
	pos = *ppos;
	if (count > len - pos)
		count = len - pos;
	if (copy_to_user(buf, text + pos, count))
		return -EFAULT;
	*ppos += count;
	return count;
}

static int catlookup_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

static long catlookup_ioctl(struct file *file, unsigned int cmd,
			    unsigned long arg)
{
	struct catlookup_query *q;
	int loaded, cat;
	long err = 0;

	if (cmd != CATLOOKUP_IOC_LOOKUP)
		return -ENOTTY;
	q = kmalloc(sizeof(*q), GFP_KERNEL);
	if (!q)
		return -ENOMEM;
	if (copy_from_user(q, (void __user *)arg, sizeof(*q))) {
		err = -EFAULT;
		goto out;
	}
	/* Forces a terminator inside the buffer so that `lookup` never reads past it. */
	q->name[sizeof(q->name) - 1] = '\0';
	cat = lookup(q->name, &loaded);
	/* what the target gets, without counting the question */
	if (!loaded)
		q->category = fail_closed ? -1 : 0;
	else
		q->category = cat >= 0 ? cat : 0;
	q->loaded = loaded;
	if (copy_to_user((void __user *)arg, q, sizeof(*q)))
		err = -EFAULT;
out:
	kfree(q);
	return err;
}

/* not const: the kernel glue may fill in parts of it */
static struct file_operations catlookup_fops = {
	.owner = THIS_MODULE,
	.open = catlookup_open,
	.read = catlookup_read,
	.write = catlookup_write,
	.unlocked_ioctl = catlookup_ioctl,
	.compat_ioctl = catlookup_ioctl,
	.release = catlookup_release,
};

/* Registered as /dev/catlookup with a dynamic minor number. */
static struct miscdevice catlookup_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "catlookup",
	.fops = &catlookup_fops,
};

static int __init catlookup_init(void)
{
	int err, i;

	cur_db = NULL;
	cur_users = NULL;
	for (i = 0; i < ST_COUNT; i++)
		atomic_set(&stats[i], 0);
	memset(unknown, 0, sizeof(unknown));
	err = misc_register(&catlookup_dev);
	if (err) {
		printk("<3>catlookup: cannot register /dev/catlookup: %d\n", err);
		return err;
	}
	return 0;
}

static void __exit catlookup_exit(void)
{
	struct loaded_db *db;
	struct loaded_users *users;

	/* The device goes first, so no new load can start while the tables are taken down. Both
	   pointers are then cleared and the tables freed after a grace period. */
	misc_deregister(&catlookup_dev);
	mutex_lock(&load_lock);
	db = cur_db;
	users = cur_users;
	rcu_assign_pointer(cur_db, NULL);
	rcu_assign_pointer(cur_users, NULL);
	mutex_unlock(&load_lock);
	synchronize_rcu();
	free_db(db);
	free_users(users);
}

module_init(catlookup_init);
module_exit(catlookup_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("site category and user lookups for the SITECATEGORY target");
