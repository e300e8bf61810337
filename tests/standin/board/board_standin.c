/* Recording stand-in of the board support functions and orbIoctl. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board_standin.h"

/* A line stuck at 1 would spin a driver's busy poll forever. */
#define BOARD_READ_LIMIT 100000000UL
/* The GPIO script holds at most 64 segments; board_gpio_push aborts on the 65th. */
#define BOARD_MAX_SEGMENTS 64

/* level is returned for the next polls reads. cur_used counts how many reads of the current
   segment are spent. */
struct segment {
	int level;
	unsigned long polls;
};

static struct board_call records[BOARD_MAX_RECORDS];
static size_t nrecords;
static unsigned long counts[BOARD_FN_COUNT];

static struct segment script[BOARD_MAX_SEGMENTS];
static size_t nsegments;
static size_t cur_segment;
static unsigned long cur_used;
static int idle_level;
static unsigned long reads;
static void (*read_hook)(unsigned long, void *);
static void *read_ctx;

static int irq_number = 37;
static int orb_result;

static void record(enum board_fn fn, int nargs, const long *args)
{
	/* The count is bumped before the capacity check, so counts stay exact after the record array
	   is full. At most 10 args fit a record. */
	counts[fn]++;
	if (nrecords == BOARD_MAX_RECORDS)
		return;
	records[nrecords].fn = fn;
	records[nrecords].nargs = nargs;
	memcpy(records[nrecords].args, args, (size_t)nargs * sizeof(long));
	nrecords++;
}

void board_reset(void)
{
	nrecords = 0;
	memset(counts, 0, sizeof(counts));
	nsegments = 0;
	cur_segment = 0;
	cur_used = 0;
	idle_level = 0;
	reads = 0;
	read_hook = NULL;
	read_ctx = NULL;
	irq_number = 37;
	orb_result = 0;
}

size_t board_call_count(void)
{
	return nrecords;
}

const struct board_call *board_call_at(size_t i)
{
	return i < nrecords ? &records[i] : NULL;
}

unsigned long board_calls_of(enum board_fn fn)
{
	/* The unsigned cast sends negative values through the bound check too, and they get 0. */
	return (unsigned)fn < BOARD_FN_COUNT ? counts[fn] : 0;
}

const struct board_call *board_last_call(enum board_fn fn)
{
	size_t i;

	/* Scans from newest to oldest, and only among kept records, so calls past BOARD_MAX_RECORDS
	   are never found. */
	for (i = nrecords; i-- > 0;)
		if (records[i].fn == fn)
			return &records[i];
	return NULL;
}

void board_set_irq(int irq)
{
	irq_number = irq;
}

void board_gpio_push(int level, unsigned long polls)
{
	if (nsegments == BOARD_MAX_SEGMENTS) {
		fputs("board stand-in: GPIO script too long\n", stderr);
		abort();
	}
	script[nsegments].level = level;
	script[nsegments].polls = polls;
	nsegments++;
}

void board_gpio_set_idle(int level)
{
	idle_level = level;
}

unsigned long board_gpio_reads(void)
{
	return reads;
}

void board_gpio_on_read(void (*fn)(unsigned long, void *), void *ctx)
{
	read_hook = fn;
	read_ctx = ctx;
}

void board_set_orb_result(int result)
{
	orb_result = result;
}

static int next_level(void)
{
	/* Skips spent segments, including zero-poll ones, and gives the idle level once the script
	   runs out. Example: push(1,2) then push(0,1) gives reads 1, 1, 0, then the idle level. */
	while (cur_segment < nsegments && cur_used >= script[cur_segment].polls) {
		cur_segment++;
		cur_used = 0;
	}
	if (cur_segment == nsegments)
		return idle_level;
	cur_used++;
	return script[cur_segment].level;
}

/* ---- what the drivers call ---- */

int qv_gpio_set_intr(int gpio)
{
	long a[1] = { gpio };

	record(BOARD_GPIO_SET_INTR, 1, a);
	return 0;
}

int qv_gpio_get_irq(int gpio)
{
	long a[1] = { gpio };

	record(BOARD_GPIO_GET_IRQ, 1, a);
	return irq_number;
}

int qv_gpio_get_value_qv(int gpio)
{
	long a[1] = { gpio };

	record(BOARD_GPIO_GET_VALUE, 1, a);
	if (++reads > BOARD_READ_LIMIT) {
		fputs("board stand-in: GPIO line read without end\n", stderr);
		abort();
	}
	/* The hook runs before the level is chosen, so a segment it pushes or an idle level it sets
	   already applies to this read. */
	if (read_hook)
		read_hook(reads, read_ctx);
	return next_level();
}

int qv_led_set_value(int led, int value)
{
	long a[2] = { led, value };

	record(BOARD_LED_SET_VALUE, 2, a);
	return 0;
}

int orbIoctl(int a0, int a1, int a2, int a3, int a4, int a5, int a6, int a7,
	     int a8, int a9)
{
	long a[10] = { a0, a1, a2, a3, a4, a5, a6, a7, a8, a9 };

	record(BOARD_ORB_IOCTL, 10, a);
	return orb_result;
}
