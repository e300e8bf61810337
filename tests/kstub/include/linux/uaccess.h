/* Host stand-in: <linux/uaccess.h> forwards to the architecture header. */
#ifndef __LINUX_UACCESS_H__
#define __LINUX_UACCESS_H__

#include <asm/uaccess.h>

#endif /* __LINUX_UACCESS_H__ */
