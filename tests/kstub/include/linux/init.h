/*
 * Host stand-in: <linux/init.h>.
 *
 * module_init/module_exit hand the entry points to the stand-in's module
 * table before main() runs; a test then loads and unloads the module by its
 * name (kstub_module_load/kstub_module_unload).
 */
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#include <linux/compiler.h>

#define __init
#define __exit
#define __initdata
#define __exitdata
#define __devinit
#define __devexit

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

struct module;

KSTUB_BEGIN_DECLS
void kstub_module_register(struct module *mod, const char *name, initcall_t init);
void kstub_module_set_exit(struct module *mod, exitcall_t exit);
KSTUB_END_DECLS

#ifdef MODULE
#define module_init(initfn)						\
	static inline initcall_t __attribute__((unused)) __inittest(void) \
	{ return initfn; }						\
	static void __attribute__((constructor)) __kstub_init_reg(void)	\
	{ kstub_module_register(THIS_MODULE, KBUILD_MODNAME, initfn); }

#define module_exit(exitfn)						\
	static inline exitcall_t __attribute__((unused)) __exittest(void) \
	{ return exitfn; }						\
	static void __attribute__((constructor)) __kstub_exit_reg(void)	\
	{ kstub_module_set_exit(THIS_MODULE, exitfn); }
#endif

#endif /* _LINUX_INIT_H */
