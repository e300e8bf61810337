/*
 * Host stand-in: <linux/module.h> - module object, reference counting and
 * module information.
 *
 * Every module source is compiled with MODULE and KBUILD_MODNAME defined,
 * as Kbuild does; THIS_MODULE then names a module object private to that
 * source, so several modules can live in one test program.
 */
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/types.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/stringify.h>

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
};

struct module {
	enum module_state state;
	const char *name;
	initcall_t init;
	exitcall_t exit;
	int refcount;
	int loaded;
};

KSTUB_BEGIN_DECLS

int try_module_get(struct module *mod);
void __module_get(struct module *mod);
void module_put(struct module *mod);
unsigned int module_refcount(struct module *mod);
void kstub_modinfo_add(const char *modname, const char *tag, const char *value);

KSTUB_END_DECLS

#ifdef MODULE
static struct module __this_module __attribute__((unused));
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif

#define __KSTUB_CAT2(a, b)	a##b
#define __KSTUB_CAT(a, b)	__KSTUB_CAT2(a, b)

#ifdef MODULE
#define MODULE_INFO(tag, info)						\
	static void __attribute__((constructor))			\
	__KSTUB_CAT(__kstub_modinfo_, __LINE__)(void)			\
	{ kstub_modinfo_add(KBUILD_MODNAME, #tag, info); }
#else
#define MODULE_INFO(tag, info)
#endif

#define MODULE_LICENSE(x)	MODULE_INFO(license, x)
#define MODULE_DESCRIPTION(x)	MODULE_INFO(description, x)
#define MODULE_AUTHOR(x)	MODULE_INFO(author, x)
#define MODULE_ALIAS(x)		MODULE_INFO(alias, x)
#define MODULE_VERSION(x)	MODULE_INFO(version, x)

/* Symbols resolve at link time on the host. */
#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)

#endif /* _LINUX_MODULE_H */
