/*
 * Stand-in of the board support layer and the management framework's
 * orbIoctl, for host tests of the board drivers.
 *
 * Every call is recorded with its arguments. The GPIO level is played from
 * a script of (level, polls) segments; orbIoctl returns a settable result.
 * The functions the drivers call are declared by the drivers themselves,
 * as on the board; this header is the test's side.
 */
#ifndef STANDIN_BOARD_STANDIN_H
#define STANDIN_BOARD_STANDIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum board_fn {
  BOARD_GPIO_SET_INTR,
  BOARD_GPIO_GET_IRQ,
  BOARD_GPIO_GET_VALUE,
  BOARD_LED_SET_VALUE,
  BOARD_ORB_IOCTL,
  BOARD_FN_COUNT
};

struct board_call {
  enum board_fn fn;
  int nargs;
  long args[10];
};

/* Forgets calls, script, hook and settings (irq 37, idle level 0, orbIoctl 0). */
void board_reset(void);

/* Calls in order; at most BOARD_MAX_RECORDS are kept, the counts stay exact. */
#define BOARD_MAX_RECORDS 4096
size_t board_call_count(void);
const struct board_call *board_call_at(size_t i);
unsigned long board_calls_of(enum board_fn fn);
/* The last recorded call of fn, or NULL. */
const struct board_call *board_last_call(enum board_fn fn);

/* What qv_gpio_get_irq returns. */
void board_set_irq(int irq);

/*
 * Appends a segment: the next `polls` reads of the GPIO line return level.
 * Once the script is used up, reads return the idle level.
 */
void board_gpio_push(int level, unsigned long polls);
void board_gpio_set_idle(int level);
/* Reads of the GPIO line so far. */
unsigned long board_gpio_reads(void);
/*
 * Called on every read of the line, before the level is returned, with the
 * 1-based number of the read: lets a test look at (or act on) the kernel
 * state in the middle of a busy poll.
 */
void board_gpio_on_read(void (*fn)(unsigned long nth, void *ctx), void *ctx);

/* What orbIoctl returns. */
void board_set_orb_result(int result);

#ifdef __cplusplus
}
#endif

#endif /* STANDIN_BOARD_STANDIN_H */
