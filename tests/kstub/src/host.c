/* C-library services for the stand-in; no kernel header may be used here. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kstub_internal.h"

/* Wraps the C library for the kernel-side files: zero-filling and resizing allocation that aborts
   on exhaustion and turns size 0 into 1, stderr output, and flags that count as on when set,
   non-empty and not "0". */
void *kstub_host_zalloc(size_t size)
{
	void *p = calloc(1, size ? size : 1);

	if (!p)
		kstub_host_die("out of host memory");
	return p;
}

void kstub_host_free(void *ptr)
{
	free(ptr);
}

void *kstub_host_realloc(void *ptr, size_t size)
{
	void *p = realloc(ptr, size ? size : 1);

	if (!p)
		kstub_host_die("out of host memory");
	return p;
}

void kstub_host_stderr(const char *text)
{
	fputs(text, stderr);
}

int kstub_host_env_flag(const char *name)
{
	const char *v = getenv(name);

	return v && *v && strcmp(v, "0") != 0;
}

void kstub_host_die(const char *why)
{
	fprintf(stderr, "kstub: %s\n", why);
	abort();
}
