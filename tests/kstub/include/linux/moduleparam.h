/*
 * Host stand-in: <linux/moduleparam.h>. Each parameter is recorded with its
 * module, name, variable and type, so a test reads and writes it as root
 * would through /sys/module/<module>/parameters (kstub_param_int).
 */
#ifndef _LINUX_MODULEPARAM_H
#define _LINUX_MODULEPARAM_H

#include <linux/types.h>
#include <linux/module.h>

KSTUB_BEGIN_DECLS
void kstub_param_add(const char *modname, const char *name, void *var,
		     size_t size, const char *type);
KSTUB_END_DECLS

#ifdef MODULE
#define module_param(name, type, perm)					\
	static void __attribute__((constructor))			\
	__KSTUB_CAT(__kstub_param_, name)(void)				\
	{ kstub_param_add(KBUILD_MODNAME, #name, &name, sizeof(name), #type); }
#else
#define module_param(name, type, perm)
#endif
#define MODULE_PARM_DESC(name, text)

#endif /* _LINUX_MODULEPARAM_H */
