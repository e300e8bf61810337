/*
 * qvboard - test stand-in of the board-support functions that Pushkey and
 * lampwink call.
 *
 * The button line's level and its interrupt number are module parameters
 * (a stock machine has no WPS button: the default irq -1 makes Pushkey's
 * load fail on its interrupt request, as on a board whose line is not
 * wired). The last LED value written is readable as a parameter.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>

static int irq = -1;
module_param(irq, int, 0644);
MODULE_PARM_DESC(irq, "interrupt number reported for every GPIO line");

static int level;
module_param(level, int, 0644);
MODULE_PARM_DESC(level, "level read from every GPIO line");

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
