/*
 * qvboard - test stand-in of the board-support functions that Pushkey and
 * lampwink call.
 *
 * The button line's level and its interrupt number are module parameters
 * (a stock machine has no WPS button: the default irq -1 makes Pushkey's
 * load fail on its interrupt request, as on a board whose line is not
 * wired). The last LED value written is readable as a parameter.
 *
 * Writing N to "hold_ms" holds the lines at level 1 for the next N ms,
 * timed by the kernel's clock: a long press that ends by itself, even on a
 * machine whose only processor a driver keeps busy.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/jiffies.h>

static int irq = -1;
module_param(irq, int, 0644);
MODULE_PARM_DESC(irq, "interrupt number reported for every GPIO line");

static int level;
module_param(level, int, 0644);
MODULE_PARM_DESC(level, "level read from every GPIO line");

static unsigned long hold_until;
static bool holding;

static int hold_ms_set(const char *val, const struct kernel_param *kp)
{
	unsigned int ms;
	int ret = kstrtouint(val, 0, &ms);

	if (ret)
		return ret;
	WRITE_ONCE(hold_until, jiffies + msecs_to_jiffies(ms));
	smp_store_release(&holding, true);
	return 0;
}

static const struct kernel_param_ops hold_ms_ops = {
	.set = hold_ms_set,
};
module_param_cb(hold_ms, &hold_ms_ops, NULL, 0200);
MODULE_PARM_DESC(hold_ms, "write N: every line reads 1 for the next N ms");

static int led_value = -1;
module_param(led_value, int, 0444);
MODULE_PARM_DESC(led_value, "last value written to an LED (-1: none yet)");

int qv_gpio_set_intr(int gpio)
{
	pr_debug("qvboard: interrupt armed on line %d\n", gpio);
	return 0;
}
EXPORT_SYMBOL(qv_gpio_set_intr);

int qv_gpio_get_irq(int gpio)
{
	return irq;
}
EXPORT_SYMBOL(qv_gpio_get_irq);

int qv_gpio_get_value_qv(int gpio)
{
	if (smp_load_acquire(&holding)) {
		if (time_before(jiffies, READ_ONCE(hold_until)))
			return 1;
		WRITE_ONCE(holding, false);
	}
	return READ_ONCE(level);
}
EXPORT_SYMBOL(qv_gpio_get_value_qv);

int qv_led_set_value(int led, int value)
{
	pr_debug("qvboard: LED %d <- %d\n", led, value);
	WRITE_ONCE(led_value, value);
	return 0;
}
EXPORT_SYMBOL(qv_led_set_value);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test stand-in of the board support");
