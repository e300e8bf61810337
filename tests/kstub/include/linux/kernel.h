/* Host stand-in: <linux/kernel.h> - printk, formatting and helpers. */
#ifndef _LINUX_KERNEL_H
#define _LINUX_KERNEL_H

#include <stdarg.h>
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/errno.h>

/* The prefixes are string literals that join the format by adjacency, as in printk(KERN_ERR
   "fail\n"). */
#define KERN_EMERG	"<0>"
#define KERN_ALERT	"<1>"
#define KERN_CRIT	"<2>"
#define KERN_ERR	"<3>"
#define KERN_WARNING	"<4>"
#define KERN_NOTICE	"<5>"
#define KERN_INFO	"<6>"
#define KERN_DEBUG	"<7>"

/* debug lines are compiled (their arguments checked) but not printed */
#define pr_debug(fmt, ...) \
	do { if (0) printk(KERN_DEBUG fmt, ##__VA_ARGS__); } while (0)

/* Only valid on a true array; given a pointer it divides the pointer's size instead. */
#define ARRAY_SIZE(a)	(sizeof(a) / sizeof((a)[0]))

/* min and max evaluate the chosen argument twice, so i++ repeats; the _t forms cast both first, so
   min_t(int, -1, 2u) is -1 while min(-1, 2u) compares as unsigned and yields 2. */
#define min(x, y)	((x) < (y) ? (x) : (y))
#define max(x, y)	((x) > (y) ? (x) : (y))
#define min_t(type, x, y)	((type)(x) < (type)(y) ? (type)(x) : (type)(y))
#define max_t(type, x, y)	((type)(x) > (type)(y) ? (type)(x) : (type)(y))

/* Steps back from a member's address by that member's offset to reach the enclosing structure. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

KSTUB_BEGIN_DECLS

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t size, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
	__attribute__((format(printf, 3, 0)));

/* Records a kernel warning; a test reads the count through kstub/host.h. */
void kstub_warn(const char *what);

KSTUB_END_DECLS

#define WARN_ON(cond) ({						\
	int __ret_warn_on = !!(cond);					\
	if (unlikely(__ret_warn_on))					\
		kstub_warn(#cond);					\
	unlikely(__ret_warn_on);					\
})

#define BUG_ON(cond) do { if (unlikely(cond)) __builtin_trap(); } while (0)
#define BUG() __builtin_trap()

#define BUILD_BUG_ON(cond) ((void)sizeof(char[1 - 2 * !!(cond)]))

#endif /* _LINUX_KERNEL_H */
