/* Kernel log capture: one entry per printk call, level prefix kept. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <kstub/host.h>

#include "kstub_internal.h"

static char **lines;
static size_t nlines;
static size_t cap;
/* A negative value means echo is not decided yet; the first vprintk reads the KSTUB_PRINTK_ECHO
   flag once, and kstub_printk_echo overrides it at any time. */
static int echo = -1;

int vprintk(const char *fmt, va_list args)
{
	va_list copy;
	char *text;
	int n;

	/* The length is measured on a copy because vsnprintf consumes a va_list, and args is needed
	   again to format into the buffer. */
	va_copy(copy, args);
	n = vsnprintf((char *)0, 0, fmt, copy);
	va_end(copy);
	if (n < 0)
		return n;
	text = kstub_host_zalloc((size_t)n + 1);
	vsnprintf(text, (size_t)n + 1, fmt, args);
	if (nlines == cap) {
		/* The array of line pointers starts at 64 entries and doubles whenever it is full. */
		cap = cap ? cap * 2 : 64;
		lines = kstub_host_realloc(lines, cap * sizeof(*lines));
	}
	lines[nlines++] = text;
	if (echo < 0)
		echo = kstub_host_env_flag("KSTUB_PRINTK_ECHO");
	if (echo) {
		kstub_host_stderr("printk: ");
		kstub_host_stderr(text);
		/* The newline is added only to the echo, so stored lines keep their text exactly as
		   formatted. */
		if (n == 0 || text[n - 1] != '\n')
			kstub_host_stderr("\n");
	}
	return n;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

size_t kstub_printk_count(void)
{
	return nlines;
}

const char *kstub_printk_line(size_t i)
{
	return i < nlines ? lines[i] : (const char *)0;
}

void kstub_printk_clear(void)
{
	size_t i;

	for (i = 0; i < nlines; i++)
		kstub_host_free(lines[i]);
	/* Only the strings are freed; the array and its capacity are kept for reuse. */
	nlines = 0;
}

void kstub_printk_echo(int on)
{
	echo = on;
}

static void kstub_printk_reset(void)
{
	kstub_printk_clear();
}

KSTUB_PART(printk, kstub_printk_reset, NULL)
