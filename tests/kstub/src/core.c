/* Stand-in wide state: failure plan, warnings, reset and leftovers. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* Holds state shared by every part: a per-kind fault countdown that makes a chosen call fail, a
   warning counter with the last message, and the parts that KSTUB_PART constructors register.
   kstub_reset runs each part's reset hook, then clears faults and warnings; kstub_leftovers
   gathers every part's report into one caller buffer. */
struct fault_plan {
	unsigned int countdown;	/* 0 = nothing planned */
	int err;
};

#define MAX_PARTS	16

static const struct kstub_part *parts[MAX_PARTS];
static int nparts;
static struct fault_plan faults[KSTUB_FAULT_COUNT];
static int warn_count;
static char last_warning[128];

void kstub_fault_inject(enum kstub_fault kind, unsigned int nth, int err)
{
	if ((unsigned int)kind >= KSTUB_FAULT_COUNT)
		kstub_host_die("fault kind out of range");
	faults[kind].countdown = nth;
	faults[kind].err = err;
}

/* nth counts checks from when the plan is set: with nth 3, the first two return 0 and the third
   returns the error, after which the countdown stays 0 and the plan is spent; err 0 fails with
   -ENOMEM. */
int kstub_fault_check(enum kstub_fault kind)
{
	struct fault_plan *f;

	if ((unsigned int)kind >= KSTUB_FAULT_COUNT)
		kstub_host_die("fault kind out of range");
	f = &faults[kind];
	if (f->countdown == 0)
		return 0;
	if (--f->countdown != 0)
		return 0;
	return f->err ? f->err : -ENOMEM;
}

void kstub_part_register(const struct kstub_part *part)
{
	if (nparts == MAX_PARTS)
		kstub_host_die("too many stand-in parts");
	parts[nparts++] = part;
}

static void kstub_fault_reset(void)
{
	memset(faults, 0, sizeof(faults));
}

void kstub_warn(const char *what)
{
	warn_count++;
	snprintf(last_warning, sizeof(last_warning), "%s", what);
	kstub_host_stderr("kstub warning: ");
	kstub_host_stderr(what);
	kstub_host_stderr("\n");
}

int kstub_warnings(void)
{
	return warn_count;
}

const char *kstub_last_warning(void)
{
	return last_warning;
}

void kstub_reset(void)
{
	int i;

	for (i = 0; i < nparts; i++)
		if (parts[i]->reset)
			parts[i]->reset();
	kstub_fault_reset();
	warn_count = 0;
	last_warning[0] = '\0';
}

/* Keeps the text NUL-terminated; on truncation used is clamped to len-1, so later calls find the
   buffer full and write nothing. */
void kstub_buf_printf(struct kstub_buf *b, const char *fmt, ...)
{
	va_list ap;
	int n;

	if (!b->buf || b->used + 1 >= b->len)
		return;
	va_start(ap, fmt);
	n = vsnprintf(b->buf + b->used, b->len - b->used, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	b->used += (size_t)n;
	if (b->used >= b->len)
		b->used = b->len - 1;
}

int kstub_leftovers(char *buf, size_t len)
{
	struct kstub_buf b = { buf, len, 0 };
	int i, n = 0;

	if (buf && len)
		buf[0] = '\0';
	for (i = 0; i < nparts; i++)
		if (parts[i]->leftovers)
			n += parts[i]->leftovers(&b);
	return n;
}
