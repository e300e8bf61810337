/* User copies: user pointers are host pointers in the stand-in. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <asm/uaccess.h>
#include <kstub/host.h>

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	/* Returns the count left uncopied, as the kernel does: an injected fault or a null destination
	   leaves all n bytes uncopied. */
	if (kstub_fault_check(KSTUB_FAULT_COPY_TO_USER) || !to)
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	if (kstub_fault_check(KSTUB_FAULT_COPY_FROM_USER) || !from) {
		/* Failed reads zero the buffer, so the caller never sees its old contents. */
		memset(to, 0, n);
		return n;
	}
	memcpy(to, from, n);
	return 0;
}
