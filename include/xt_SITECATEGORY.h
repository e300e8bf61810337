/*
 * xt_SITECATEGORY.h - rule option record of the xtables target
 * "SITECATEGORY" (module webfence).
 *
 * The record is filled by the user-space rule tool and handed unchanged to
 * the target with every packet, so both sides must agree on every byte:
 * 272 bytes, all fields 32-bit signed integers in the machine's byte order.
 * Usable from kernel C and from user-space C and C++.
 */
#ifndef XT_SITECATEGORY_H
#define XT_SITECATEGORY_H

#include <linux/types.h>

/* Category indexes 0..63 have a slot in blocked[]; 0 is "Non-Managed". */
#define SITECATEGORY_SLOTS		64
#define SITECATEGORY_NON_MANAGED	0

struct sitecategory_info {
	__s32 blocked[SITECATEGORY_SLOTS];	/* nonzero: category blocked */
	__s32 dns_mode;			/* nonzero: DNS mode (wins over https_mode) */
	__s32 https_mode;		/* nonzero: TLS mode; else HTTP mode */
	__s32 block_non_managed;	/* exactly 1: block category 0 too */
	__s32 pass_and_flag;		/* nonzero: pass blocked, set qv_wcf_update */
};

/*
 * Layout checks; an old-style array typedef where no static assertion
 * exists (the kernel builds as gnu89).
 */
#if defined(__cplusplus)
#define SITECATEGORY_LAYOUT_CHECK(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define SITECATEGORY_LAYOUT_CHECK(name, cond) _Static_assert(cond, #name)
#else
#define SITECATEGORY_LAYOUT_CHECK(name, cond) \
	typedef char sitecategory_layout_##name[(cond) ? 1 : -1]
#endif

SITECATEGORY_LAYOUT_CHECK(size,
	sizeof(struct sitecategory_info) == 272);
SITECATEGORY_LAYOUT_CHECK(blocked,
	__builtin_offsetof(struct sitecategory_info, blocked) == 0);
SITECATEGORY_LAYOUT_CHECK(dns_mode,
	__builtin_offsetof(struct sitecategory_info, dns_mode) == 256);
SITECATEGORY_LAYOUT_CHECK(https_mode,
	__builtin_offsetof(struct sitecategory_info, https_mode) == 260);
SITECATEGORY_LAYOUT_CHECK(block_non_managed,
	__builtin_offsetof(struct sitecategory_info, block_non_managed) == 264);
SITECATEGORY_LAYOUT_CHECK(pass_and_flag,
	__builtin_offsetof(struct sitecategory_info, pass_and_flag) == 268);

#undef SITECATEGORY_LAYOUT_CHECK

#endif /* XT_SITECATEGORY_H */
