/*
 * catlookup_dev.h - the control device of the module catlookup.
 *
 * /dev/catlookup (misc device, root only):
 *   write   one whole database image or user table image per call
 *           (kmod/catlookup/catdb.h); the image replaces the loaded one
 *           atomically or is refused as a whole (-EINVAL, -EFBIG); needs
 *           CAP_NET_ADMIN (-EPERM)
 *   read    the counters and the most asked unknown names, as text
 *   ioctl   CATLOOKUP_IOC_LOOKUP: the category of one name, as the
 *           firewall target would get it, without counting it
 *
 * Usable from kernel C and from user-space C and C++.
 */
#ifndef CATLOOKUP_DEV_H
#define CATLOOKUP_DEV_H

#include <linux/types.h>
#include <linux/ioctl.h>

#define CATLOOKUP_DEVICE "/dev/catlookup"
#define CATLOOKUP_QUERY_NAME 1024

struct catlookup_query {
	char name[CATLOOKUP_QUERY_NAME]; /* zero-terminated */
	__s32 category; /* out: what mapUrlToCategory answers */
	__u32 loaded; /* out: 1 when a database is loaded */
};

#define CATLOOKUP_IOC_LOOKUP _IOWR('C', 1, struct catlookup_query)

#endif /* CATLOOKUP_DEV_H */
