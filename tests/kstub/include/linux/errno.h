/* Host stand-in: the error numbers of <linux/errno.h> the modules use. */
#ifndef _LINUX_ERRNO_H
#define _LINUX_ERRNO_H

#define EPERM		1
#define ENOENT		2
#define EINTR		4
#define EIO		5
#define ENXIO		6
#define E2BIG		7
#define EBADF		9
#define EAGAIN		11
#define ENOMEM		12
#define EACCES		13
#define EFAULT		14
#define EBUSY		16
#define EEXIST		17
#define ENODEV		19
#define EINVAL		22
#define ENOSPC		28
/* The list is not in numeric order: ENOTTY 25 comes after ENOSPC 28. */
#define ENOTTY		25
#define EFBIG		27
#define ERANGE		34
#define ENOSYS		38
/* EWOULDBLOCK is an alias of EAGAIN, so both compare equal and cannot be two case labels of one
   switch. */
#define EWOULDBLOCK	EAGAIN
#define ENOPROTOOPT	92
#define EOPNOTSUPP	95
#define ENOBUFS		105
#define ERESTARTSYS	512

#endif /* _LINUX_ERRNO_H */
