/*
 * Pushkey - WPS push button.
 *
 * A press of the button (GPIO line 0, turned into an interrupt by the board
 * support) asks the management framework to start push-button enrolment.
 * The interrupt handler only schedules a tasklet; the tasklet waits for the
 * line to leave level 1 and calls the framework. The character device
 * "wps_pb_dev" can be opened and closed but refuses every command.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/interrupt.h>

#define WPS_PB_GPIO		0
#define WPS_PB_MAJOR		244
#define WPS_PB_DEV_NAME		"wps_pb_dev"
#define WPS_PB_IRQ_NAME		"PUSHKEY"

/* orbIoctl command that starts push-button enrolment */
#define ORB_MOD_WPS		3
#define ORB_WPS_START_PBC	144

/* Board support and the management framework, outside this module. */
extern int qv_gpio_set_intr(int gpio);
extern int qv_gpio_get_irq(int gpio);
extern int qv_gpio_get_value_qv(int gpio);
extern int orbIoctl(int a0, int a1, int a2, int a3, int a4, int a5, int a6,
		    int a7, int a8, int a9);

MODULE_DESCRIPTION("WPS push button");
MODULE_LICENSE("Proprietary");

static int IRQ_WPS_PB;
static struct tasklet_struct PushkeyTask;

static void PushkeyCall(unsigned long data)
{
	int ret;

	local_bh_disable();
	printk("First here value is %d\n", qv_gpio_get_value_qv(WPS_PB_GPIO));

	/* the enrolment starts when the button is let go */
	while (qv_gpio_get_value_qv(WPS_PB_GPIO) == 1)
		;

	ret = orbIoctl(0, ORB_MOD_WPS, ORB_WPS_START_PBC, 0, 0, 0, 0, 0, 0, 0);
	if (ret == -1)
		printk("Failed to initiate PBC based enrolle association \n");
	local_bh_enable();
}

static irqreturn_t PushkeyHandle(int irq, void *dev_id)
{
	tasklet_schedule((struct tasklet_struct *)dev_id);
	return IRQ_HANDLED;
}

static int PushkeyOpen(struct inode *inode, struct file *file)
{
	/* keeps the module in while the device is open */
	if (!try_module_get(THIS_MODULE))
		return -ENODEV;
	return 0;
}

static int PushkeyRelease(struct inode *inode, struct file *file)
{
	module_put(THIS_MODULE);
	return 0;
}

static int PushkeyIoctl(struct inode *inode, struct file *file,
			unsigned int cmd, unsigned long arg)
{
	printk("<3>Bad ioctl command");
	return -1;
}

static struct file_operations PushkeyFops = {
	.open		= PushkeyOpen,
	.release	= PushkeyRelease,
	.ioctl		= PushkeyIoctl,
};

static int __init PushkeyInit(void)
{
	printk("<0>Initialzing Wps module \n");

	qv_gpio_set_intr(WPS_PB_GPIO);
	printk("Pin is %d\n", WPS_PB_GPIO);

	IRQ_WPS_PB = qv_gpio_get_irq(WPS_PB_GPIO);
	printk(" IRQ number is %d\n", IRQ_WPS_PB);

	tasklet_init(&PushkeyTask, PushkeyCall, 0);

	if (request_irq(IRQ_WPS_PB, PushkeyHandle, 0, WPS_PB_IRQ_NAME,
			&PushkeyTask)) {
		printk("<0>Returing error in INTR registration\n");
		printk("<3>WpsMod: Failed to register interrupt handler\n");
		return -1;
	}

	if (register_chrdev(WPS_PB_MAJOR, WPS_PB_DEV_NAME, &PushkeyFops) < 0) {
		printk("<3>registering char device failed");
		free_irq(IRQ_WPS_PB, &PushkeyTask);
		tasklet_kill(&PushkeyTask);
		return -1;
	}
	return 0;
}

static void __exit PushkeyExit(void)
{
	IRQ_WPS_PB = qv_gpio_get_irq(WPS_PB_GPIO);
	printk(" IRQ number is %d\n", IRQ_WPS_PB);

	free_irq(IRQ_WPS_PB, &PushkeyTask);
	tasklet_kill(&PushkeyTask);
	unregister_chrdev(WPS_PB_MAJOR, WPS_PB_DEV_NAME);
}

module_init(PushkeyInit);
module_exit(PushkeyExit);
