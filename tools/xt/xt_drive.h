/*
 * xt_drive.h - drives an iptables extension the way the iptables tool
 * does (load through libxtables, parse options, final check, print, save),
 * so tests can hold the records it produces against the kernel's layout.
 */
#ifndef APPCLASS_XT_DRIVE_H
#define APPCLASS_XT_DRIVE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum xtd_kind {
	XTD_MATCH,
	XTD_TARGET,
};

/*
 * Loads extensions from libdir only.
 * Returns 0, or -1 when libxtables cannot start.
 */
int xtd_init(const char *libdir);

/*
 * Parses argv (options of the one extension, as on the iptables command
 * line, "!" included) into record, which receives the extension's whole
 * data area (size bytes at most). Returns the extension's data size, or
 * -1 with the extension's error message in err.
 */
int xtd_parse(enum xtd_kind kind, const char *name, int argc,
	      const char *const *argv, unsigned char *record, size_t size,
	      char *err, size_t errsz);

/*
 * Runs the extension's save (save != 0) or print function on record and
 * returns what it wrote to standard output in out. Returns its length, or
 * -1 when the extension is unknown or the text did not fit.
 */
int xtd_show(enum xtd_kind kind, const char *name, int save,
	     const unsigned char *record, size_t size, char *out,
	     size_t outsz);

/* Runs the extension's help function; output as for xtd_show. */
int xtd_help(enum xtd_kind kind, const char *name, char *out, size_t outsz);

#ifdef __cplusplus
}
#endif

#endif /* APPCLASS_XT_DRIVE_H */
