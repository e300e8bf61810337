/*
 * xt_idlist.h - number lists of the rule tool extensions.
 *
 * Both extensions take sets of small numbers on the command line as a
 * comma-separated list of numbers and ranges ("3,7,10-12"; a range may
 * also be written 10:12) and write them back in the shortest form, so
 * that saved rules read back to the same record.
 */
#ifndef APPCLASS_XT_IDLIST_H
#define APPCLASS_XT_IDLIST_H

#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <xtables.h>

typedef void (*xt_idlist_add_fn)(void *set, unsigned int n);
typedef bool (*xt_idlist_has_fn)(const void *set, unsigned int n);

static inline unsigned int xt_idlist_number(const char *ext, const char *opt,
				     const char *text, size_t len,
				     unsigned int min, unsigned int max)
{
	char buf[16];
	char *end;
	unsigned int n;

	if (len == 0 || len >= sizeof(buf))
		xtables_error(PARAMETER_PROBLEM,
			      "%s: --%s: \"%.*s\" is not a number", ext, opt,
			      (int)len, text);
	memcpy(buf, text, len);
	buf[len] = '\0';
	if (buf[0] < '0' || buf[0] > '9' ||
	    !xtables_strtoui(buf, &end, &n, 0, UINT32_MAX) || *end != '\0')
		xtables_error(PARAMETER_PROBLEM,
			      "%s: --%s: \"%s\" is not a number", ext, opt,
			      buf);
	if (n < min || n > max)
		xtables_error(PARAMETER_PROBLEM,
			      "%s: --%s: %u is out of range %u..%u", ext, opt,
			      n, min, max);
	return n;
}

/* Adds every number of the list in arg to set; any fault is an error. */
static inline void xt_idlist_parse(const char *ext, const char *opt, const char *arg,
			    unsigned int min, unsigned int max,
			    xt_idlist_add_fn add, void *set)
{
	const char *item = arg;

	if (*arg == '\0')
		xtables_error(PARAMETER_PROBLEM, "%s: --%s: empty list", ext,
			      opt);
	for (;;) {
		size_t len = strcspn(item, ",");
		size_t sep = strcspn(item, "-:");
		unsigned int lo, hi, n;

		if (len == 0)
			xtables_error(PARAMETER_PROBLEM,
				      "%s: --%s: empty item in \"%s\"", ext, opt,
				      arg);
		if (sep < len) {
			lo = xt_idlist_number(ext, opt, item, sep, min, max);
			hi = xt_idlist_number(ext, opt, item + sep + 1,
					      len - sep - 1, min, max);
			if (lo > hi)
				xtables_error(PARAMETER_PROBLEM,
					      "%s: --%s: range %u-%u runs backwards",
					      ext, opt, lo, hi);
		} else {
			lo = hi = xt_idlist_number(ext, opt, item, len, min,
						   max);
		}
		for (n = lo; n <= hi; n++)
			add(set, n);
		if (item[len] == '\0')
			break;
		item += len + 1;
	}
}

/* Prints the members of set in min..max as "a,b-c"; nothing when empty. */
static inline void xt_idlist_print(const void *set, unsigned int min,
			    unsigned int max, xt_idlist_has_fn has)
{
	const char *sep = "";
	unsigned int n, end;

	for (n = min; n <= max; n++) {
		if (!has(set, n))
			continue;
		for (end = n; end < max && has(set, end + 1); end++)
			;
		if (end == n)
			printf("%s%u", sep, n);
		else
			printf("%s%u-%u", sep, n, end);
		sep = ",";
		n = end;
	}
}

static inline bool xt_idlist_empty(const void *set, unsigned int min,
			    unsigned int max, xt_idlist_has_fn has)
{
	unsigned int n;

	for (n = min; n <= max; n++)
		if (has(set, n))
			return false;
	return true;
}

#endif /* APPCLASS_XT_IDLIST_H */
