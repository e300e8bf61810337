/*
 * appclass_compat.h - the one place where kernel versions differ.
 *
 * The module sources are written against the Linux 2.6.31 interfaces of
 * the router's platform kernel and carry no version tests. The kernel
 * build force-includes this header ahead of every source unit
 * (kmod/Kbuild: -include), so that the same sources also build for the
 * stock kernel we test on:
 *
 *   2.6.31   the platform kernel: nothing to do, every name is the
 *            kernel's own.
 *   6.1.x    the stock kernel of the build and test machines: the 2.6.31
 *            names the sources use are mapped onto the 6.1 interfaces
 *            below.
 *
 * Any other version stops the build. See README.md beside this file.
 *
 * How the 6.1 mapping works: this header first includes every kernel
 * header the module sources include, then defines the 2.6.31 names as
 * macros over small adapters. Kernel headers that a source includes later
 * are already guarded out, so the renaming never reaches the kernel's own
 * declarations. A source that starts to include a kernel header missing
 * from the list below must add it here (scripts/build-kmod checks this).
 */
#ifndef APPCLASS_COMPAT_H
#define APPCLASS_COMPAT_H

#include <linux/version.h>

#if LINUX_VERSION_CODE == KERNEL_VERSION(2, 6, 31)

/* The platform kernel: the sources use its interfaces as they are. */

/* (the single-block cipher needs no namespace import there) */
#define COMPAT_CRYPTO_CIPHER_IMPORT() struct compat_no_import

#elif LINUX_VERSION_CODE >= KERNEL_VERSION(6, 1, 0) && \
	LINUX_VERSION_CODE < KERNEL_VERSION(6, 2, 0)

#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/vmalloc.h>
#include <linux/miscdevice.h>
#include <linux/ioctl.h>
#include <linux/atomic.h>
#include <asm/atomic.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/interrupt.h>
#include <linux/bottom_half.h>
#include <linux/uaccess.h>
#include <asm/uaccess.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/in.h>
#include <linux/if_ether.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter/x_tables.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_labels.h>
#include <linux/netlink.h>
#include <linux/ipv6.h>
#include <linux/udp.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <linux/rcupdate.h>
#include <linux/vmalloc.h>
#include <linux/atomic.h>
#include <linux/capability.h>
#include <linux/security.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/percpu.h>
#include <linux/smp.h>
#include <linux/netfilter_ipv6.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/ipv6.h>

#include <conn_app.h>
#include <linux/err.h>
#include <linux/spinlock.h>
#include <linux/scatterlist.h>
#include <linux/crypto.h>
#include <crypto/hash.h>
#include <crypto/aead.h>
#include <crypto/internal/cipher.h>

/* ---- kernel log ------------------------------------------------------
 * 2.6.31 reads the level from a "<N>" prefix inside the text; 6.1 wants
 * its SOH marker and would print "<N>" literally at the default level.
 */
static inline __printf(1, 2) __cold int compat_printk(const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	int ret;

	va_start(args, fmt);
	if (fmt[0] != '<' || fmt[1] < '0' || fmt[1] > '7' || fmt[2] != '>') {
		ret = vprintk(fmt, args);
		va_end(args);
		return ret;
	}
	vaf.fmt = fmt + 3;
	vaf.va = &args;
	switch (fmt[1]) {
	case '0':
		ret = printk(KERN_EMERG "%pV", &vaf);
		break;
	case '1':
		ret = printk(KERN_ALERT "%pV", &vaf);
		break;
	case '2':
		ret = printk(KERN_CRIT "%pV", &vaf);
		break;
	case '3':
		ret = printk(KERN_ERR "%pV", &vaf);
		break;
	case '4':
		ret = printk(KERN_WARNING "%pV", &vaf);
		break;
	case '5':
		ret = printk(KERN_NOTICE "%pV", &vaf);
		break;
	case '6':
		ret = printk(KERN_INFO "%pV", &vaf);
		break;
	default:
		ret = printk(KERN_DEBUG "%pV", &vaf);
		break;
	}
	va_end(args);
	return ret;
}

/* ---- xtables ---------------------------------------------------------
 * 2.6.31: match(skb, xt_match_param), target(skb, xt_target_param),
 * checkentry returns true to accept. 6.1: both get an xt_action_param
 * (hook number behind state, hotdrop a field), and checkentry returns 0
 * or a negative error. A registration record of the 2.6.31 shape embeds
 * the 6.1 record, which calls back through the adapters below.
 */
struct compat_xt_match;
struct compat_xt_target;

struct compat_xt_match_param {
	const struct net_device *in, *out;
	const struct compat_xt_match *match;
	const void *matchinfo;
	int fragoff;
	unsigned int thoff;
	bool *hotdrop;
	u_int8_t family;
};

struct compat_xt_target_param {
	const struct net_device *in, *out;
	unsigned int hooknum;
	const struct compat_xt_target *target;
	const void *targinfo;
	u_int8_t family;
};

struct compat_xt_match {
	struct list_head list;
	const char name[XT_EXTENSION_MAXNAMELEN];
	u_int8_t revision;
	bool (*match)(const struct sk_buff *skb,
		      const struct compat_xt_match_param *par);
	bool (*checkentry)(const struct xt_mtchk_param *par);
	void (*destroy)(const struct xt_mtdtor_param *par);
	struct module *me;
	const char *table;
	unsigned int matchsize;
	unsigned int compatsize;
	unsigned int hooks;
	unsigned short proto;
	unsigned short family;
	struct xt_match real;		/* what the kernel registers */
};

struct compat_xt_target {
	struct list_head list;
	const char name[XT_EXTENSION_MAXNAMELEN];
	unsigned int (*target)(struct sk_buff *skb,
			       const struct compat_xt_target_param *par);
	bool (*checkentry)(const struct xt_tgchk_param *par);
	void (*destroy)(const struct xt_tgdtor_param *par);
	struct module *me;
	const char *table;
	unsigned int targetsize;
	unsigned int compatsize;
	unsigned int hooks;
	unsigned short proto;
	unsigned short family;
	u_int8_t revision;
	struct xt_target real;		/* what the kernel registers */
};

static inline bool compat_xt_match_run(const struct sk_buff *skb,
				       struct xt_action_param *par)
{
	const struct compat_xt_match *m =
		container_of(par->match, struct compat_xt_match, real);
	struct compat_xt_match_param p = {
		.in		= xt_in(par),
		.out		= xt_out(par),
		.match		= m,
		.matchinfo	= par->matchinfo,
		.fragoff	= par->fragoff,
		.thoff		= par->thoff,
		.hotdrop	= &par->hotdrop,
		.family		= xt_family(par),
	};

	return m->match(skb, &p);
}

static inline int compat_xt_match_check(const struct xt_mtchk_param *par)
{
	const struct compat_xt_match *m =
		container_of(par->match, struct compat_xt_match, real);

	return m->checkentry(par) ? 0 : -EINVAL;
}

static inline unsigned int
compat_xt_target_run(struct sk_buff *skb, const struct xt_action_param *par)
{
	const struct compat_xt_target *t =
		container_of(par->target, struct compat_xt_target, real);
	struct compat_xt_target_param p = {
		.in		= xt_in(par),
		.out		= xt_out(par),
		.hooknum	= xt_hooknum(par),
		.target		= t,
		.targinfo	= par->targinfo,
		.family		= xt_family(par),
	};

	return t->target(skb, &p);
}

static inline int compat_xt_target_check(const struct xt_tgchk_param *par)
{
	const struct compat_xt_target *t =
		container_of(par->target, struct compat_xt_target, real);

	return t->checkentry(par) ? 0 : -EINVAL;
}

static inline int compat_xt_register_match(struct compat_xt_match *m)
{
	struct xt_match *r = &m->real;

	BUILD_BUG_ON(sizeof(m->name) != sizeof(r->name));
	memset(r, 0, sizeof(*r));
	memcpy((char *)r->name, m->name, sizeof(r->name));
	r->revision = m->revision;
	r->match = compat_xt_match_run;
	r->checkentry = m->checkentry ? compat_xt_match_check : NULL;
	r->destroy = m->destroy;
	r->me = m->me;
	r->table = m->table;
	r->matchsize = m->matchsize;
#ifdef CONFIG_NETFILTER_XTABLES_COMPAT
	r->compatsize = m->compatsize;
#endif
	r->hooks = m->hooks;
	r->proto = m->proto;
	r->family = m->family;
	return xt_register_match(r);
}

static inline void compat_xt_unregister_match(struct compat_xt_match *m)
{
	xt_unregister_match(&m->real);
}

static inline int compat_xt_register_target(struct compat_xt_target *t)
{
	struct xt_target *r = &t->real;

	BUILD_BUG_ON(sizeof(t->name) != sizeof(r->name));
	memset(r, 0, sizeof(*r));
	memcpy((char *)r->name, t->name, sizeof(r->name));
	r->revision = t->revision;
	r->target = compat_xt_target_run;
	r->checkentry = t->checkentry ? compat_xt_target_check : NULL;
	r->destroy = t->destroy;
	r->me = t->me;
	r->table = t->table;
	r->targetsize = t->targetsize;
#ifdef CONFIG_NETFILTER_XTABLES_COMPAT
	r->compatsize = t->compatsize;
#endif
	r->hooks = t->hooks;
	r->proto = t->proto;
	r->family = t->family;
	return xt_register_target(r);
}

static inline void compat_xt_unregister_target(struct compat_xt_target *t)
{
	xt_unregister_target(&t->real);
}

/* ---- character devices -----------------------------------------------
 * 2.6.31 has the .ioctl operation (inode, file, cmd, arg), called under
 * the big kernel lock; 6.1 only has .unlocked_ioctl (file, cmd, arg). The
 * 2.6.31-shaped operations table gets the 6.1 table built into it when it
 * is registered; its ioctl adapter serialises the calls of one module as
 * the big kernel lock did, since the drivers rely on it (the LED driver
 * re-initialises its timer inside ioctl).
 *
 * An operations table must not be const: its 6.1 half is filled at
 * registration (a const table fails to build, it does not misbehave).
 */
struct compat_file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	int (*ioctl)(struct inode *, struct file *, unsigned int,
		     unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	struct file_operations real;	/* what the kernel calls */
	struct proc_ops proc;		/* the same, for a /proc entry */
};

static __maybe_unused DEFINE_MUTEX(compat_ioctl_lock);

static inline long compat_fops_ioctl(struct file *file, unsigned int cmd,
				     unsigned long arg)
{
	const struct compat_file_operations *fops =
		container_of(file->f_op, struct compat_file_operations, real);
	long ret;

	mutex_lock(&compat_ioctl_lock);
	ret = fops->ioctl(file_inode(file), file, cmd, arg);
	mutex_unlock(&compat_ioctl_lock);
	return ret;
}

static inline __poll_t compat_fops_poll(struct file *file,
					struct poll_table_struct *wait)
{
	const struct compat_file_operations *fops =
		container_of(file->f_op, struct compat_file_operations, real);

	return (__force __poll_t)fops->poll(file, wait);
}

static inline const struct file_operations *
compat_fops_realize(struct compat_file_operations *fops)
{
	struct file_operations *r = &fops->real;

	memset(r, 0, sizeof(*r));
	r->owner = fops->owner;
	r->llseek = fops->llseek;
	r->read = fops->read;
	r->write = fops->write;
	r->poll = fops->poll ? compat_fops_poll : NULL;
	r->unlocked_ioctl = fops->ioctl ? compat_fops_ioctl :
					  fops->unlocked_ioctl;
	r->compat_ioctl = fops->compat_ioctl;
	r->mmap = fops->mmap;
	r->open = fops->open;
	r->release = fops->release;
	return r;
}

static inline int compat_register_chrdev(unsigned int major, const char *name,
					 struct compat_file_operations *fops)
{
	return register_chrdev(major, name, compat_fops_realize(fops));
}

/* 6.1 /proc entries take their own operations table (struct proc_ops). */
static inline struct proc_dir_entry *
compat_proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
		   struct compat_file_operations *fops)
{
	struct proc_ops *p = &fops->proc;

	memset(p, 0, sizeof(*p));
	p->proc_open = fops->open;
	p->proc_read = fops->read;
	p->proc_write = fops->write;
	p->proc_lseek = fops->llseek;
	p->proc_release = fops->release;
	return proc_create(name, mode, parent, p);
}

/* struct cdev names its operations table, so it takes the 2.6.31 shape. */
struct compat_cdev {
	struct module *owner;
	struct compat_file_operations *ops;
	struct cdev *real;
};

static inline struct compat_cdev *compat_cdev_alloc(void)
{
	struct compat_cdev *c = kzalloc(sizeof(*c), GFP_KERNEL);

	if (c == NULL)
		return NULL;
	c->real = cdev_alloc();
	if (c->real == NULL) {
		kfree(c);
		return NULL;
	}
	return c;
}

static inline int compat_cdev_add(struct compat_cdev *c, dev_t dev,
				  unsigned int count)
{
	c->real->owner = c->owner;
	c->real->ops = c->ops ? compat_fops_realize(c->ops) : NULL;
	return cdev_add(c->real, dev, count);
}

static inline void compat_cdev_del(struct compat_cdev *c)
{
	cdev_del(c->real);
	kfree(c);
}

/* struct miscdevice names its operations table too. */
struct compat_miscdevice {
	int minor;
	const char *name;
	struct compat_file_operations *fops;
	struct miscdevice real;
};

static inline int compat_misc_register(struct compat_miscdevice *m)
{
	memset(&m->real, 0, sizeof(m->real));
	m->real.minor = m->minor;
	m->real.name = m->name;
	m->real.fops = compat_fops_realize(m->fops);
	return misc_register(&m->real);
}

/* 2.6.31 returns an int the callers ignore; 6.1 returns nothing */
static inline int compat_misc_deregister(struct compat_miscdevice *m)
{
	misc_deregister(&m->real);
	return 0;
}

/* ---- timers ----------------------------------------------------------
 * 2.6.31 timers carry function(unsigned long) and data, and the caller
 * fills expires before add_timer; 6.1 passes the timer itself. The
 * 2.6.31-shaped timer embeds a 6.1 timer that calls back through
 * compat_timer_fn.
 */
struct compat_timer_list {
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	struct timer_list real;
};

static inline void compat_timer_fn(struct timer_list *t)
{
	struct compat_timer_list *timer =
		container_of(t, struct compat_timer_list, real);

	timer->function(timer->data);
}

/* like 2.6.31: function, data and expires are left as they are */
static inline void compat_init_timer(struct compat_timer_list *timer)
{
	timer_setup(&timer->real, compat_timer_fn, 0);
}

static inline void compat_setup_timer(struct compat_timer_list *timer,
				      void (*function)(unsigned long),
				      unsigned long data)
{
	compat_init_timer(timer);
	timer->function = function;
	timer->data = data;
}

static inline void compat_add_timer(struct compat_timer_list *timer)
{
	timer->real.expires = timer->expires;
	add_timer(&timer->real);
}

static inline int compat_mod_timer(struct compat_timer_list *timer,
				   unsigned long expires)
{
	timer->expires = expires;
	return mod_timer(&timer->real, expires);
}

static inline int compat_del_timer(struct compat_timer_list *timer)
{
	return del_timer(&timer->real);
}

static inline int compat_del_timer_sync(struct compat_timer_list *timer)
{
	return del_timer_sync(&timer->real);
}

static inline int compat_timer_pending(const struct compat_timer_list *timer)
{
	return timer_pending(&timer->real);
}

/* ---- packets, routes and the local-output path -----------------------
 * 6.1 passes the network namespace and socket explicitly where 2.6.31 took
 * them from the packet; continuations (dst_output) take (net, sk, skb).
 */
static inline struct net *compat_skb_net(const struct sk_buff *skb)
{
	if (skb_dst(skb) != NULL && skb_dst(skb)->dev != NULL)
		return dev_net(skb_dst(skb)->dev);
	if (skb->dev != NULL)
		return dev_net(skb->dev);
	return &init_net;
}

/*
 * The 6.1 nf_hook() with its RCU read section taken as a bottom-half one
 * (see "RCU readers" below for why). okfn is the 6.1 continuation: the
 * sources pass dst_output by name, which outside a call is the kernel's
 * own 6.1 function.
 */
static inline int compat_nf_hook(u_int8_t pf, unsigned int hook,
				 struct sk_buff *skb, struct net_device *indev,
				 struct net_device *outdev,
				 int (*okfn)(struct net *, struct sock *,
					     struct sk_buff *))
{
	struct net *net = compat_skb_net(skb);
	struct nf_hook_entries *hook_head = NULL;
	struct nf_hook_state state;
	int ret = 1;

	rcu_read_lock_bh();
	switch (pf) {
	case NFPROTO_IPV4:
		hook_head = rcu_dereference_bh(net->nf.hooks_ipv4[hook]);
		break;
	case NFPROTO_IPV6:
		hook_head = rcu_dereference_bh(net->nf.hooks_ipv6[hook]);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	if (hook_head != NULL) {
		nf_hook_state_init(&state, hook, pf, indev, outdev, skb->sk,
				   net, okfn);
		ret = nf_hook_slow(skb, &state, hook_head, 0);
	}
	rcu_read_unlock_bh();
	return ret;
}

static inline int compat_dst_output(struct sk_buff *skb)
{
	return dst_output(compat_skb_net(skb), skb->sk, skb);
}

/* 6.1 reads the packet's route unconditionally: no route, no rerouting. */
static inline int compat_ip_route_me_harder(struct sk_buff *skb,
					    unsigned int addr_type)
{
	if (skb_dst(skb) == NULL)
		return -EHOSTUNREACH;
	return ip_route_me_harder(compat_skb_net(skb), skb->sk, skb,
				  addr_type);
}

/*
 * 2.6.31 routes always carry a hop limit (the default TTL when the route
 * sets none); 6.1 leaves the metric 0 and resolves the default on reading.
 */
static inline u32 compat_dst_metric(const struct dst_entry *dst, int metric)
{
	u32 value = dst_metric_raw(dst, metric);

	if (metric == RTAX_HOPLIMIT && value == 0) {
		/* ip4_dst_hoplimit(), with a bottom-half RCU reader */
		rcu_read_lock_bh();
		value = READ_ONCE(dev_net(READ_ONCE(dst->dev))->
				  ipv4.sysctl_ip_default_ttl);
		rcu_read_unlock_bh();
	}
	return value;
}

/* ---- netlink kernel sockets -------------------------------------------
 * 2.6.31: netlink_kernel_create(net, unit, groups, input, cb_mutex, owner);
 * 6.1 takes the settings in a struct netlink_kernel_cfg, and the owner
 * comes from the caller's THIS_MODULE by itself.
 */
static inline struct sock *
compat_netlink_kernel_create(struct net *net, int unit, unsigned int groups,
			     void (*input)(struct sk_buff *skb),
			     struct mutex *cb_mutex, struct module *owner)
{
	struct netlink_kernel_cfg cfg = {
		.groups		= groups,
		.input		= input,
		.cb_mutex	= cb_mutex,
	};

	return netlink_kernel_create(net, unit, &cfg);
}

/*
 * 2.6.31 asks the security layer whether the sender held the capability
 * when it sent (0 = yes); 6.1 checks the sender's credentials against the
 * user namespace of the socket's network namespace.
 */
static inline int compat_security_netlink_recv(struct sk_buff *skb, int cap)
{
	return netlink_net_capable(skb, cap) ? 0 : -EPERM;
}

/* ---- IPv6 extension headers -------------------------------------------
 * 6.1 also hands back the fragment offset; 2.6.31 does not.
 */
static inline int compat_ipv6_skip_exthdr(const struct sk_buff *skb, int start,
					  u8 *nexthdrp)
{
	__be16 frag_off;

	return ipv6_skip_exthdr(skb, start, nexthdrp, &frag_off);
}

/* ---- netfilter hooks ----------------------------------------------------
 * 2.6.31: one global registration of hook(hooknum, skb, in, out, okfn),
 * and connection tracking always on. 6.1: hooks are registered per network
 * namespace with hook(priv, skb, state), and conntrack only tracks a
 * namespace while someone holds it. The 2.6.31-shaped hook record embeds
 * the 6.1 one, whose priv leads back to it. Registration covers the
 * initial namespace (the router's own, where netlink protocol 25 lives
 * too) and holds tracking for each family of the hooks there, plus the
 * labels extension that carries the per-connection application fields,
 * so hooks placed after conntrack find both as on the platform.
 * okfn is not passed on (6.1 has no per-hook continuation): NULL.
 */
struct compat_nf_hook_ops {
	struct list_head list;
	unsigned int (*hook)(unsigned int hooknum, struct sk_buff *skb,
			     const struct net_device *in,
			     const struct net_device *out,
			     int (*okfn)(struct sk_buff *));
	struct module *owner;
	u_int8_t pf;
	unsigned int hooknum;
	int priority;
	struct nf_hook_ops real;
};

static inline unsigned int compat_nf_hook_run(void *priv, struct sk_buff *skb,
					      const struct nf_hook_state *state)
{
	const struct compat_nf_hook_ops *ops = priv;

	return ops->hook(state->hook, skb, state->in, state->out, NULL);
}

static inline bool compat_nf_hooks_have(const struct compat_nf_hook_ops *ops,
					unsigned int n, u_int8_t pf)
{
	unsigned int i;

	for (i = 0; i < n; i++)
		if (ops[i].pf == pf)
			return true;
	return false;
}

static inline void compat_nf_hooks_put_ct(struct compat_nf_hook_ops *ops,
					  unsigned int n)
{
	nf_connlabels_put(&init_net);
	if (compat_nf_hooks_have(ops, n, NFPROTO_IPV6))
		nf_ct_netns_put(&init_net, NFPROTO_IPV6);
	if (compat_nf_hooks_have(ops, n, NFPROTO_IPV4))
		nf_ct_netns_put(&init_net, NFPROTO_IPV4);
}

static inline int compat_nf_register_hooks(struct compat_nf_hook_ops *ops,
					   unsigned int n)
{
	unsigned int i;
	int err;

	for (i = 0; i < n; i++) {
		memset(&ops[i].real, 0, sizeof(ops[i].real));
		ops[i].real.hook = compat_nf_hook_run;
		ops[i].real.priv = &ops[i];
		ops[i].real.pf = ops[i].pf;
		ops[i].real.hooknum = ops[i].hooknum;
		ops[i].real.priority = ops[i].priority;
	}
	if (compat_nf_hooks_have(ops, n, NFPROTO_IPV4)) {
		err = nf_ct_netns_get(&init_net, NFPROTO_IPV4);
		if (err)
			return err;
	}
	if (compat_nf_hooks_have(ops, n, NFPROTO_IPV6)) {
		err = nf_ct_netns_get(&init_net, NFPROTO_IPV6);
		if (err)
			goto put_ipv4;
	}
	err = nf_connlabels_get(&init_net, CONN_APP_LABEL_BITS - 1);
	if (err)
		goto put_ipv6;
	for (i = 0; i < n; i++) {
		err = nf_register_net_hook(&init_net, &ops[i].real);
		if (err)
			goto unregister;
	}
	return 0;

unregister:
	while (i-- > 0)
		nf_unregister_net_hook(&init_net, &ops[i].real);
	nf_connlabels_put(&init_net);
put_ipv6:
	if (compat_nf_hooks_have(ops, n, NFPROTO_IPV6))
		nf_ct_netns_put(&init_net, NFPROTO_IPV6);
put_ipv4:
	if (compat_nf_hooks_have(ops, n, NFPROTO_IPV4))
		nf_ct_netns_put(&init_net, NFPROTO_IPV4);
	return err;
}

static inline void compat_nf_unregister_hooks(struct compat_nf_hook_ops *ops,
					      unsigned int n)
{
	unsigned int i;

	for (i = 0; i < n; i++)
		nf_unregister_net_hook(&init_net, &ops[i].real);
	/* like 2.6.31: no packet is inside the hooks once this returns */
	synchronize_net();
	compat_nf_hooks_put_ct(ops, n);
}

/* ---- RCU readers ------------------------------------------------------
 * The platform kernel's rcu_read_lock is inline; 6.1 with preemptible RCU
 * calls __rcu_read_lock, exported to GPL modules only, so webfence
 * ("Proprietary") cannot link it (nor the 6.1 inlines that take it, which
 * is why nf_hook and the hop limit are rebuilt above). Since 5.0 a section
 * with bottom halves disabled is a full RCU reader, and these sections run
 * in packet context, where bottom halves are off anyway.
 */
static inline void compat_rcu_read_lock(void)
{
	rcu_read_lock_bh();
}

static inline void compat_rcu_read_unlock(void)
{
	rcu_read_unlock_bh();
}

/* ---- per-connection application fields -------------------------------
 * A stock kernel has no room for them in its tracking record: they live in
 * the first bytes of the connection's labels extension (include/conn_app.h
 * tells the whole contract). No labels extension on the entry: no fields.
 */
static inline struct conn_app_fields *nf_ct_app_fields(struct nf_conn *ct)
{
	struct nf_conn_labels *labels = nf_ct_labels_find(ct);

	BUILD_BUG_ON(sizeof(struct conn_app_fields) > sizeof(labels->bits));
	if (labels == NULL)
		return NULL;
	return (struct conn_app_fields *)labels->bits;
}

/*
 * The engine's own "inspection finished" flag of a connection: the byte
 * after the three fields (include/conn_app.h). One byte store, so it never
 * disturbs label bits others set with atomic bit operations.
 */
static inline bool nf_ct_app_inspected(struct nf_conn *ct)
{
	struct nf_conn_labels *labels = nf_ct_labels_find(ct);

	return labels == NULL ||
	       READ_ONCE(((u8 *)labels->bits)[CONN_APP_DONE_BYTE]) != 0;
}

static inline void nf_ct_app_set_inspected(struct nf_conn *ct)
{
	struct nf_conn_labels *labels = nf_ct_labels_find(ct);

	if (labels != NULL)
		WRITE_ONCE(((u8 *)labels->bits)[CONN_APP_DONE_BYTE], 1);
}

/*
 * The 2.6.31 names. Everything above uses the 6.1 names; only the module
 * sources that follow see these.
 */
#undef printk
#define printk(fmt, ...)	compat_printk(fmt, ##__VA_ARGS__)

#define xt_match		compat_xt_match
#define xt_target		compat_xt_target
#define xt_match_param		compat_xt_match_param
#define xt_target_param		compat_xt_target_param
#define xt_register_match	compat_xt_register_match
#define xt_unregister_match	compat_xt_unregister_match
#define xt_register_target	compat_xt_register_target
#define xt_unregister_target	compat_xt_unregister_target

#define file_operations		compat_file_operations
#define register_chrdev		compat_register_chrdev
#define cdev			compat_cdev
#define cdev_alloc		compat_cdev_alloc
#define cdev_add		compat_cdev_add
#define cdev_del		compat_cdev_del
#define miscdevice		compat_miscdevice
#define misc_register		compat_misc_register
#define misc_deregister		compat_misc_deregister

#define timer_list		compat_timer_list
#define init_timer		compat_init_timer
#define setup_timer		compat_setup_timer
#define add_timer		compat_add_timer
#define mod_timer		compat_mod_timer
#define del_timer		compat_del_timer
#define del_timer_sync		compat_del_timer_sync
#define timer_pending		compat_timer_pending

#define nf_hook(pf, hook, skb, indev, outdev, okfn) \
	compat_nf_hook(pf, hook, skb, indev, outdev, okfn)
#define dst_output(skb)		compat_dst_output(skb)
#define ip_route_me_harder(skb, addr_type) \
	compat_ip_route_me_harder(skb, addr_type)
#define dst_metric(dst, metric)	compat_dst_metric(dst, metric)
#define nf_reset(skb)		nf_reset_ct(skb)
#define rcu_read_lock()		compat_rcu_read_lock()
#define rcu_read_unlock()	compat_rcu_read_unlock()

#define ACCESS_ONCE(x)		(*(volatile typeof(x) *)&(x))
#define proc_create		compat_proc_create
#define netlink_kernel_create	compat_netlink_kernel_create
#define security_netlink_recv	compat_security_netlink_recv
#define ipv6_skip_exthdr	compat_ipv6_skip_exthdr
#define nf_hook_ops		compat_nf_hook_ops
#define nf_register_hooks	compat_nf_register_hooks
#define nf_unregister_hooks	compat_nf_unregister_hooks

/* ---- crypto ----------------------------------------------------------
 * 6.1 keeps the single-block cipher behind an internal header and symbol
 * namespace.  Its AEAD requests carry the associated data in front of the
 * text in one scatterlist, where 2.6.31 takes a list of its own: the
 * engine's lists are one table in which the associated data runs on into
 * the text, so the 6.1 request gets the table from its first entry.
 */
#define COMPAT_CRYPTO_CIPHER_IMPORT() MODULE_IMPORT_NS(CRYPTO_INTERNAL)

static inline void compat_aead_request_set_assoc(struct aead_request *req,
						 struct scatterlist *assoc,
						 unsigned int assoclen)
{
	aead_request_set_ad(req, assoclen);
	req->src = assoc;
}

static inline void compat_aead_request_set_crypt(struct aead_request *req,
						 struct scatterlist *src,
						 struct scatterlist *dst,
						 unsigned int cryptlen, u8 *iv)
{
	/* src/dst follow the associated data set just before */
	struct scatterlist *all = req->assoclen ? req->src : src;

	aead_request_set_crypt(req, all, src == dst ? all : dst, cryptlen, iv);
}

#define aead_request_set_assoc	compat_aead_request_set_assoc
#define aead_request_set_crypt	compat_aead_request_set_crypt

#else
#error "appclass modules: kernel version not supported (2.6.31 or 6.1.x)"
#endif

#endif /* APPCLASS_COMPAT_H */
