/*
 * Pushkey - WPS push button.
 *
 * A press of the button (GPIO line 0, turned into an interrupt by the board
 * support) asks the management framework to start push-button enrolment.
 * The interrupt handler only schedules a tasklet; the tasklet waits for the
 * line to leave level 1 and calls the framework. The character device
 * "wps_pb_dev" can be opened and closed but refuses every command.
 *
 * The wait does not keep the processor: while the button is held, a timer
 * re-reads the line every PUSHKEY_POLL by running the tasklet again, so
 * the other softirqs, the tasks and the RCU grace periods go on however
 * long the press lasts (a busy wait with bottom halves off would stop all
 * networking of a single-core board and report a stall).
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/timer.h>
#include <linux/jiffies.h>

#define WPS_PB_GPIO		0
#define WPS_PB_MAJOR		244
#define WPS_PB_DEV_NAME		"wps_pb_dev"
#define WPS_PB_IRQ_NAME		"PUSHKEY"

/* re-read a held button every 20 ms: fast enough not to be noticed */
#define PUSHKEY_POLL		(HZ / 50 ? HZ / 50 : 1)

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
static struct timer_list PushkeyPollTimer;

/*
 * State of the press being served. Only the tasklet reads and writes it,
 * and a tasklet never runs twice at the same time.
 */
static int PushkeyHeld;		/* waiting for the line to leave 1 */
static int PushkeyAgain;	/* an interrupt came during the wait */
static int PushkeyStopping;	/* unloading: arm no further re-read */

/* bit 0: the coming tasklet run is the timer's re-read, not a press */
static unsigned long PushkeyRecheck;

static void PushkeyPoll(unsigned long data)
{
	set_bit(0, &PushkeyRecheck);
	tasklet_schedule(&PushkeyTask);
}

static void PushkeyCall(unsigned long data)
{
	int recheck = test_and_clear_bit(0, &PushkeyRecheck);
	int again, ret;

	local_bh_disable();
	if (PushkeyHeld && !recheck) {
		/* a press during the wait is served once this one is over */
		PushkeyAgain = 1;
		goto out;
	}
	do {
		if (!PushkeyHeld)
			printk("First here value is %d\n",
			       qv_gpio_get_value_qv(WPS_PB_GPIO));

		/* the enrolment starts when the button is let go */
		if (qv_gpio_get_value_qv(WPS_PB_GPIO) == 1) {
			if (PushkeyStopping) {
				/* unloading: a press still held is dropped */
				PushkeyHeld = 0;
				PushkeyAgain = 0;
			} else {
				PushkeyHeld = 1;
				mod_timer(&PushkeyPollTimer,
					  jiffies + PUSHKEY_POLL);
			}
			goto out;
		}
		PushkeyHeld = 0;

		ret = orbIoctl(0, ORB_MOD_WPS, ORB_WPS_START_PBC, 0, 0, 0, 0,
			       0, 0, 0);
		if (ret == -1)
			printk("Failed to initiate PBC based enrolle association \n");

		/* the press that came during the wait: one more run */
		again = PushkeyAgain;
		PushkeyAgain = 0;
	} while (again);
out:
	local_bh_enable();
}

/*
 * After the interrupt is gone. The timer and the tasklet schedule each
 * other, so: let a scheduled run finish, stop the timer, and give a press
 * that was waiting one last look at the line (a release is served, a
 * button still held is dropped), with PushkeyStopping set so that nothing
 * is armed again.
 */
static void PushkeyStop(void)
{
	PushkeyStopping = 1;
	tasklet_kill(&PushkeyTask);
	if (del_timer_sync(&PushkeyPollTimer)) {
		set_bit(0, &PushkeyRecheck);
		tasklet_schedule(&PushkeyTask);
	}
	tasklet_kill(&PushkeyTask);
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

	PushkeyHeld = 0;
	PushkeyAgain = 0;
	PushkeyStopping = 0;
	PushkeyRecheck = 0;
	tasklet_init(&PushkeyTask, PushkeyCall, 0);
	setup_timer(&PushkeyPollTimer, PushkeyPoll, 0);

	if (request_irq(IRQ_WPS_PB, PushkeyHandle, 0, WPS_PB_IRQ_NAME,
			&PushkeyTask)) {
		printk("<0>Returing error in INTR registration\n");
		printk("<3>WpsMod: Failed to register interrupt handler\n");
		return -1;
	}

	if (register_chrdev(WPS_PB_MAJOR, WPS_PB_DEV_NAME, &PushkeyFops) < 0) {
		printk("<3>registering char device failed");
		free_irq(IRQ_WPS_PB, &PushkeyTask);
		PushkeyStop();
		return -1;
	}
	return 0;
}

static void __exit PushkeyExit(void)
{
	IRQ_WPS_PB = qv_gpio_get_irq(WPS_PB_GPIO);
	printk(" IRQ number is %d\n", IRQ_WPS_PB);

	free_irq(IRQ_WPS_PB, &PushkeyTask);
	PushkeyStop();
	unregister_chrdev(WPS_PB_MAJOR, WPS_PB_DEV_NAME);
}

module_init(PushkeyInit);
module_exit(PushkeyExit);
