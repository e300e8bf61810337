/*
 * Host stand-in: <asm/uaccess.h>. User pointers are plain host pointers;
 * a copy can be made to fail (KSTUB_FAULT_COPY_TO_USER / _FROM_USER), in
 * which case nothing is copied and the whole length is reported left over.
 */
#ifndef _ASMARM_UACCESS_H
#define _ASMARM_UACCESS_H

#include <linux/types.h>

KSTUB_BEGIN_DECLS

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

KSTUB_END_DECLS

#endif /* _ASMARM_UACCESS_H */
