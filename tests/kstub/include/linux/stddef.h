/* Host stand-in: <linux/stddef.h>. */
#ifndef _LINUX_STDDEF_H
#define _LINUX_STDDEF_H

#include <stddef.h>

#endif /* _LINUX_STDDEF_H */
