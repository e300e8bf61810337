/* Module table, loading/unloading and reference counting. */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/string.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* Keeps a table of modules registered before use plus their information tags, and drives each
   module through load and unload by name. Loading runs init and makes the module LIVE only on
   success; unloading needs an exit function and no outstanding references. try_module_get refuses
   a module in the GOING state, which holds before the first load and after each unload, and the
   leftovers hook reports every reference still held. */
#define MAX_MODULES	16
#define MAX_MODINFO	64

static struct module *modules[MAX_MODULES];
static int nmodules;

struct modinfo {
	const char *modname;
	const char *tag;
	const char *value;
};

static struct modinfo infos[MAX_MODINFO];
static int ninfos;

void kstub_module_register(struct module *mod, const char *name, initcall_t init)
{
	if (nmodules == MAX_MODULES)
		kstub_host_die("too many modules");
	mod->name = name;
	mod->init = init;
	mod->state = MODULE_STATE_GOING;
	mod->loaded = 0;
	modules[nmodules++] = mod;
}

void kstub_module_set_exit(struct module *mod, exitcall_t exit)
{
	mod->exit = exit;
}

void kstub_modinfo_add(const char *modname, const char *tag, const char *value)
{
	if (ninfos == MAX_MODINFO)
		kstub_host_die("too many module information entries");
	infos[ninfos].modname = modname;
	infos[ninfos].tag = tag;
	infos[ninfos].value = value;
	ninfos++;
}

/* nth picks among entries with this module and tag in the order they were added, 0 being the
   first; NULL when fewer exist. */
const char *kstub_modinfo(const char *modname, const char *tag, int nth)
{
	int i;

	for (i = 0; i < ninfos; i++) {
		if (strcmp(infos[i].modname, modname) || strcmp(infos[i].tag, tag))
			continue;
		if (nth-- == 0)
			return infos[i].value;
	}
	return (const char *)0;
}

static struct module *find_module(const char *name)
{
	int i;

	for (i = 0; i < nmodules; i++)
		if (modules[i]->name && strcmp(modules[i]->name, name) == 0)
			return modules[i];
	return (struct module *)0;
}

int kstub_module_load(const char *name)
{
	struct module *mod = find_module(name);
	int ret;

	if (!mod)
		return -ENOENT;
	if (mod->loaded)
		return -EEXIST;
	/* During init the state is COMING, so references taken by the module's own init succeed; the
	   count is zeroed on every load. */
	mod->state = MODULE_STATE_COMING;
	mod->refcount = 0;
	ret = mod->init ? mod->init() : 0;
	/* A failed init leaves the module unloaded and GOING and returns init's error. */
	if (ret) {
		mod->state = MODULE_STATE_GOING;
		return ret;
	}
	mod->state = MODULE_STATE_LIVE;
	mod->loaded = 1;
	return 0;
}

int kstub_module_unload(const char *name)
{
	struct module *mod = find_module(name);

	if (!mod || !mod->loaded)
		return -ENOENT;
	if (!mod->exit)
		return -EBUSY;		/* the kernel keeps modules without exit */
	if (mod->refcount != 0)
		return -EAGAIN;
	/* GOING is set before exit runs, so references asked for during exit are refused. */
	mod->state = MODULE_STATE_GOING;
	mod->exit();
	mod->loaded = 0;
	return 0;
}

int kstub_module_loaded(const char *name)
{
	struct module *mod = find_module(name);

	return mod && mod->loaded;
}

int kstub_module_refs(const char *name)
{
	struct module *mod = find_module(name);

	return mod ? mod->refcount : -1;
}

/* A NULL module always succeeds and counts nothing. */
int try_module_get(struct module *mod)
{
	if (!mod)
		return 1;
	if (mod->state == MODULE_STATE_GOING)
		return 0;
	mod->refcount++;
	return 1;
}

void __module_get(struct module *mod)
{
	if (mod)
		mod->refcount++;
}

/* An extra put warns and leaves the count at 0 instead of going negative. */
void module_put(struct module *mod)
{
	if (!mod)
		return;
	if (mod->refcount <= 0) {
		kstub_warn("module_put without a reference");
		return;
	}
	mod->refcount--;
}

unsigned int module_refcount(struct module *mod)
{
	return mod ? (unsigned int)mod->refcount : 0;
}

/* Adds each module's full count; for example, one module holding 3 references contributes 3. */
static int kstub_module_leftovers(struct kstub_buf *b)
{
	int i, n = 0;

	for (i = 0; i < nmodules; i++) {
		if (modules[i]->refcount) {
			kstub_buf_printf(b, "module %s holds %d reference(s)\n",
					 modules[i]->name, modules[i]->refcount);
			n += modules[i]->refcount;
		}
	}
	return n;
}

KSTUB_PART(module, NULL, kstub_module_leftovers)
