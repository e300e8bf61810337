/*
 * lampwink - WPS LED.
 *
 * User space switches the board's WPS LED on, off or blinking through three
 * ioctl commands on a character device. Blinking is a kernel timer that
 * toggles the LED: first 25 ticks after the command, then every 10 ticks.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/timer.h>
#include <linux/jiffies.h>

#define QV_LED_WPS		34

#define QV_LED_CMD_ON		0x4C00
#define QV_LED_CMD_BLINK	0x4C01
#define QV_LED_CMD_OFF		0x4C02

#define QV_LED_BLINK_DELAY	25	/* ticks to the first toggle */
#define QV_LED_BLINK_PERIOD	10	/* ticks between toggles */

#define QV_LED_STATUS_IDLE	2	/* no blink since load */

/* Board support, outside this module. */
extern int qv_led_set_value(int led, int value);

MODULE_DESCRIPTION("WPS LED");
MODULE_LICENSE("Proprietary");

/* while blinking: the value the next timer run writes to the LED */
int QV_LED_STATUS = QV_LED_STATUS_IDLE;

static struct timer_list ledTimer;
static dev_t device;
static struct cdev *pCdev;

static void qvLedBlink(unsigned long data)
{
	int s = QV_LED_STATUS;

	switch (s) {
	case 0:
	case 1:
		qv_led_set_value(QV_LED_WPS, s);
		QV_LED_STATUS = 1 - s;
		break;
	default:
		printk("<3>Screwed up in default\n");
		break;
	}
	mod_timer(&ledTimer, jiffies + QV_LED_BLINK_PERIOD);
}

static ssize_t qvLedRead(struct file *file, char __user *buf, size_t count,
			 loff_t *ppos)
{
	return 0;
}

static int qvLedRelease(struct inode *inode, struct file *file)
{
	return 0;
}

static int qvLedIoctl(struct inode *inode, struct file *file,
		      unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case QV_LED_CMD_ON:
		/* the _sync form: no toggle may land after the LED is set */
		del_timer_sync(&ledTimer);
		qv_led_set_value(QV_LED_WPS, 1);
		return 0;
	case QV_LED_CMD_OFF:
		del_timer_sync(&ledTimer);
		qv_led_set_value(QV_LED_WPS, 0);
		return 0;
	case QV_LED_CMD_BLINK:
		del_timer_sync(&ledTimer);
		init_timer(&ledTimer);
		ledTimer.expires = jiffies + QV_LED_BLINK_DELAY;
		ledTimer.function = qvLedBlink;
		ledTimer.data = 0;
		QV_LED_STATUS = 1;
		add_timer(&ledTimer);
		return 0;
	default:
		printk("<3>Invalid ioctl\n");
		return -1;
	}
}

static struct file_operations fops = {
	.owner		= THIS_MODULE,
	.read		= qvLedRead,
	.ioctl		= qvLedIoctl,
	.release	= qvLedRelease,
};

static int __init qvLedInit(void)
{
	int ret;

	QV_LED_STATUS = QV_LED_STATUS_IDLE;
	/* an on/off command before any blink stops a timer that never ran */
	setup_timer(&ledTimer, qvLedBlink, 0);

	ret = alloc_chrdev_region(&device, 0, 1, "lampwink");
	if (ret < 0) {
		printk("<3>qvLedInit: device number reservation failed\n");
		return ret;
	}

	pCdev = cdev_alloc();
	if (pCdev == NULL) {
		printk("<3>qvLedInit: pCdev alloc failed\n");
		unregister_chrdev_region(device, 1);
		return -ENOMEM;
	}
	pCdev->owner = THIS_MODULE;
	pCdev->ops = &fops;

	if (cdev_add(pCdev, device, 1)) {
		printk("\nqvLedInit: pCdev Add failed\n");
		cdev_del(pCdev);
		pCdev = NULL;
		unregister_chrdev_region(device, 1);
		return -1;
	}
	return 0;
}

static void __exit qvLedExit(void)
{
	del_timer_sync(&ledTimer);
	unregister_chrdev_region(device, 1);
	cdev_del(pCdev);
}

module_init(qvLedInit);
module_exit(qvLedExit);
