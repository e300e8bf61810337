// SPDX-License-Identifier: GPL-2.0
/*
 * vmirq - a software interrupt line for the virtual machine test rig, so
 * that the WPS button driver can be pressed on a machine without a button.
 *
 * At load it takes one free interrupt number with a do-nothing chip; the
 * number is shown in the parameter "irq" and handed to the board-support
 * stand-in (qvboard irq=N), which reports it for the button line. Writing
 * anything to the parameter "press" raises the line once: an irq_work runs
 * the interrupt's handlers in hard-interrupt context, as a real edge would.
 * "pressed" counts the presses delivered.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/moduleparam.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irqdesc.h>
#include <linux/irq_work.h>

static int irq = -1;
module_param(irq, int, 0444);
MODULE_PARM_DESC(irq, "the interrupt number this module provides");

static unsigned int pressed;
module_param(pressed, uint, 0444);
MODULE_PARM_DESC(pressed, "presses delivered to the interrupt's handlers");

static void vmirq_fire(struct irq_work *work)
{
	/* hard-interrupt context, interrupts off: as from a real line */
	if (generic_handle_irq(irq) == 0)
		WRITE_ONCE(pressed, pressed + 1);
}

static struct irq_work vmirq_work = IRQ_WORK_INIT_HARD(vmirq_fire);

static int vmirq_press_set(const char *val, const struct kernel_param *kp)
{
	if (irq < 0)
		return -ENODEV;
	irq_work_queue(&vmirq_work);
	return 0;
}

static const struct kernel_param_ops vmirq_press_ops = {
	.set = vmirq_press_set,
};
module_param_cb(press, &vmirq_press_ops, NULL, 0200);
MODULE_PARM_DESC(press, "write anything: raise the interrupt once");

static int __init vmirq_init(void)
{
	int n = irq_alloc_desc(NUMA_NO_NODE);

	if (n < 0)
		return n;
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);
	irq = n;
	pr_info("vmirq: interrupt %d ready\n", n);
	return 0;
}

static void __exit vmirq_exit(void)
{
	irq_work_sync(&vmirq_work);
	irq_free_desc(irq);
}

module_init(vmirq_init);
module_exit(vmirq_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test rig: a software-raised interrupt line");
