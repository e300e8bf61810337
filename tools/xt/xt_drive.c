/*
 * xt_drive.c - see xt_drive.h. libxtables reports option errors through
 * exit_err, which must not return: here it jumps back to the caller of
 * xtd_parse, which frees what the parse had allocated.
 */
#include "xt_drive.h"

#include <getopt.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <xtables.h>

/* Each xtd_parse sets this before it calls into libxtables. xtd_exit_err jumps back to it with the
   message in xtd_error. */
static jmp_buf xtd_jump;
static char xtd_error[512];

/* Replaces libxtables' error exit. The message, cut to 511 characters, is kept, and control
   returns to xtd_parse instead of ending the process. The status is dropped. */
static void __attribute__((noreturn))
xtd_exit_err(enum xtables_exittype status, const char *msg, ...)
{
	va_list args;

	(void)status;
	va_start(args, msg);
	vsnprintf(xtd_error, sizeof(xtd_error), msg, args);
	va_end(args);
	longjmp(xtd_jump, 1);
}

/* No kernel is asked which revisions it has: ours is revision 0. */
static int xtd_compat_rev(const char *name, uint8_t rev, int opt)
{
	(void)name;
	(void)rev;
	(void)opt;
	/* Reporting every revision as supported lets libxtables pick an extension without querying the
	   kernel. */
	return 1;
}

static struct option xtd_no_opts[] = {
	{ .name = NULL },
};

/* With no options of its own, the getopt table built in xtd_parse holds only the extension's
   options. */
static struct xtables_globals xtd_globals = {
	.option_offset = 0,
	.program_name = "xt_drive",
	.program_version = "0",
	.orig_opts = xtd_no_opts,
	.exit_err = xtd_exit_err,
	.compat_rev = xtd_compat_rev,
};

/* Must run before xtd_parse, xtd_show or xtd_help. The variable is overwritten, so only libdir is
   searched. */
int xtd_init(const char *libdir)
{
	/* only the extensions under test: nothing of the system's is needed */
	if (setenv("XTABLES_LIBDIR", libdir, 1) != 0)
		return -1;
	if (xtables_init_all(&xtd_globals, NFPROTO_IPV4) < 0)
		return -1;
	return 0;
}

/* The pieces of one parse, freed after it whether it failed or not. */
static struct {
	struct xtables_match *match;
	struct xtables_target *target;
	void *entry;
	struct option *opts;
	char **argv;
} xtd_run;

/* The extension's m or t pointer is cleared before the entry is freed, so the extension keeps no
   pointer to freed memory. Because xtd_run starts zeroed and free(NULL) does nothing, a parse that
   failed partway releases cleanly. */
static void xtd_release(void)
{
	if (xtd_run.match != NULL)
		xtd_run.match->m = NULL;
	if (xtd_run.target != NULL)
		xtd_run.target->t = NULL;
	free(xtd_run.entry);
	free(xtd_run.opts);
	free(xtd_run.argv);
	memset(&xtd_run, 0, sizeof(xtd_run));
}

/* Only one of match and target is set, since xtd_run is zeroed before each call. XTF_TRY_LOAD
   loads the extension's library from the directory set in xtd_init. */
static int xtd_find(enum xtd_kind kind, const char *name)
{
	if (kind == XTD_MATCH)
		xtd_run.match = xtables_find_match(name, XTF_TRY_LOAD, NULL);
	else
		xtd_run.target = xtables_find_target(name, XTF_TRY_LOAD);
	return xtd_run.match != NULL || xtd_run.target != NULL ? 0 : -1;
}

/* A fresh entry of the extension, zeroed and run through its init. */
static unsigned char *xtd_entry(enum xtd_kind kind)
{
	size_t hdr, size;

	if (kind == XTD_MATCH) {
		struct xt_entry_match *m;

		/* The entry is the aligned header followed by the extension's data; for appid that is the
		   header plus 264 bytes. The name and revision go into the header as the iptables tool
		   would set them. */
		hdr = XT_ALIGN(sizeof(struct xt_entry_match));
		size = hdr + xtd_run.match->size;
		m = xtables_calloc(1, size);
		xtd_run.entry = m;
		m->u.match_size = size;
		snprintf(m->u.user.name, sizeof(m->u.user.name), "%s",
			 xtd_run.match->name);
		m->u.user.revision = xtd_run.match->revision;
		/* Attaching the entry makes libxtables' option calls write into this buffer. mflags is
		   cleared so that options from an earlier parse do not count as already seen. */
		xtd_run.match->m = m;
		xtd_run.match->mflags = 0;
		if (xtd_run.match->init != NULL)
			xtd_run.match->init(m);
		return m->data;
	} else {
		struct xt_entry_target *t;

		hdr = XT_ALIGN(sizeof(struct xt_entry_target));
		size = hdr + xtd_run.target->size;
		t = xtables_calloc(1, size);
		xtd_run.entry = t;
		t->u.target_size = size;
		snprintf(t->u.user.name, sizeof(t->u.user.name), "%s",
			 xtd_run.target->name);
		t->u.user.revision = xtd_run.target->revision;
		xtd_run.target->t = t;
		xtd_run.target->tflags = 0;
		if (xtd_run.target->init != NULL)
			xtd_run.target->init(t);
		return t->data;
	}
}

static size_t xtd_size(enum xtd_kind kind)
{
	return kind == XTD_MATCH ? xtd_run.match->size : xtd_run.target->size;
}

int xtd_parse(enum xtd_kind kind, const char *name, int argc,
	      const char *const *argv, unsigned char *record, size_t size,
	      char *err, size_t errsz)
{
	const struct xt_option_entry *x6;
	unsigned char *data;
	unsigned int *offset;
	/* volatile keeps the value defined after longjmp, since it changes after setjmp. */
	volatile bool invert = false; /* survives the error longjmp */
	size_t n;
	int c, i;

	/* Cleared before setjmp so that an error path releases only what this parse allocated. */
	memset(&xtd_run, 0, sizeof(xtd_run));
	xtd_error[0] = '\0';
	/* setjmp returns nonzero only when xtd_exit_err has jumped here from inside libxtables. */
	if (setjmp(xtd_jump) != 0) {
		snprintf(err, errsz, "%s", xtd_error);
		xtd_release();
		return -1;
	}
	if (xtd_find(kind, name) != 0) {
		snprintf(err, errsz, "%s: extension not found", name);
		xtd_release();
		return -1;
	}
	data = xtd_entry(kind);
	if (kind == XTD_MATCH) {
		x6 = xtd_run.match->x6_options;
		offset = &xtd_run.match->option_offset;
	} else {
		x6 = xtd_run.target->x6_options;
		offset = &xtd_run.target->option_offset;
	}
	/* Builds the getopt_long table from the extension's option entries and stores the offset that
	   is added to their ids. */
	xtd_run.opts = xtables_options_xfrm(xtd_globals.orig_opts, NULL, x6,
					    offset);

	/* getopt wants argv[0] and a writable vector */
	xtd_run.argv = xtables_calloc(argc + 2, sizeof(char *));
	/* calloc leaves argv[argc + 1] NULL, as getopt expects. */
	xtd_run.argv[0] = (char *)"iptables";
	for (i = 0; i < argc; i++)
		xtd_run.argv[i + 1] = (char *)argv[i];

	/* Zero makes glibc's getopt reset all of its state, which earlier parses left behind. */
	optind = 0;	/* full getopt restart */
	opterr = 0;
	/* The leading "-" returns each non-option word as code 1, in order, so a "!" is seen just
	   before the option it inverts. */
	while ((c = getopt_long(argc + 1, xtd_run.argv, "-", xtd_run.opts,
				NULL)) != -1) {
		if (c == 1 && strcmp(optarg, "!") == 0) {
			invert = true;
			continue;
		}
		/* Code 1 here is a stray word; '?' is an unknown option or one missing its argument.
		   argv[optind - 1] is the last word consumed. */
		if (c == 1 || c == '?' || c == ':') {
			snprintf(err, errsz, "unknown or incomplete option \"%s\"",
				 xtd_run.argv[optind - 1]);
			xtd_release();
			return -1;
		}
		if (kind == XTD_MATCH)
			xtables_option_mpcall(c, xtd_run.argv, invert,
					      xtd_run.match, NULL);
		else
			xtables_option_tpcall(c, xtd_run.argv, invert,
					      xtd_run.target, NULL);
		/* An inversion applies to the next option only. */
		invert = false;
	}
	/* The final check runs the extension's x6_fcheck and the test for mandatory options. A refusal
	   jumps back to the setjmp above. */
	if (kind == XTD_MATCH)
		xtables_option_mfcall(xtd_run.match);
	else
		xtables_option_tfcall(xtd_run.target);

	/* The record is zeroed and takes at most size bytes. The return value is still the full data
	   size, so the caller can tell its buffer was short. */
	n = xtd_size(kind);
	memset(record, 0, size);
	memcpy(record, data, n < size ? n : size);
	xtd_release();
	return (int)n;
}

/* Runs fn with standard output caught in out. */
static int xtd_capture(void (*fn)(const void *), const void *arg, char *out,
		       size_t outsz)
{
	FILE *tmp = tmpfile();
	int saved, len;
	long size;

	if (tmp == NULL)
		return -1;
	/* Flushing before and after the redirection keeps buffered text from landing in the wrong
	   file. */
	fflush(stdout);
	saved = dup(STDOUT_FILENO);
	if (saved < 0) {
		fclose(tmp);
		return -1;
	}
	dup2(fileno(tmp), STDOUT_FILENO);
	fn(arg);
	fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);

	/* The temporary file and the redirected descriptor share one offset, so the file's position
	   after fn is the length of the text. lseek is the fallback when ftell fails. */
	size = ftell(tmp);
	if (size < 0)
		size = lseek(fileno(tmp), 0, SEEK_END);
	len = -1;
	/* The text must fit with its terminator: with outsz 16384, that allows up to 16383 characters. */
	if (size >= 0 && (size_t)size < outsz) {
		rewind(tmp);
		len = (int)fread(out, 1, (size_t)size, tmp);
		out[len] = '\0';
	}
	fclose(tmp);
	return len;
}

/* Holds what xtd_show_fn needs, since xtd_capture passes it only one pointer. */
static struct {
	enum xtd_kind kind;
	int save;
	void *entry;
} xtd_show_args;

static void xtd_show_fn(const void *arg)
{
	(void)arg;
	if (xtd_show_args.kind == XTD_MATCH) {
		if (xtd_show_args.save)
			xtd_run.match->save(NULL, xtd_show_args.entry);
		else
			xtd_run.match->print(NULL, xtd_show_args.entry, 0);
	} else {
		if (xtd_show_args.save)
			xtd_run.target->save(NULL, xtd_show_args.entry);
		else
			xtd_run.target->print(NULL, xtd_show_args.entry, 0);
	}
}

int xtd_show(enum xtd_kind kind, const char *name, int save,
	     const unsigned char *record, size_t size, char *out,
	     size_t outsz)
{
	unsigned char *data;
	size_t n;
	int len;

	memset(&xtd_run, 0, sizeof(xtd_run));
	if (xtd_find(kind, name) != 0)
		return -1;
	data = xtd_entry(kind);
	n = xtd_size(kind);
	/* The record overwrites what init put in the fresh entry, so print and save see exactly the
	   caller's bytes. */
	memcpy(data, record, n < size ? n : size);
	xtd_show_args.kind = kind;
	xtd_show_args.save = save;
	xtd_show_args.entry = xtd_run.entry;
	len = xtd_capture(xtd_show_fn, NULL, out, outsz);
	xtd_release();
	return len;
}

static void xtd_help_fn(const void *arg)
{
	(void)arg;
	/* xtd_find sets only one of the two, so the match is tried first. */
	if (xtd_run.match != NULL)
		xtd_run.match->help();
	else
		xtd_run.target->help();
}

int xtd_help(enum xtd_kind kind, const char *name, char *out, size_t outsz)
{
	int len;

	memset(&xtd_run, 0, sizeof(xtd_run));
	if (xtd_find(kind, name) != 0)
		return -1;
	len = xtd_capture(xtd_help_fn, NULL, out, outsz);
	xtd_release();
	return len;
}
