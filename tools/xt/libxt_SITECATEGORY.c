/*
 * libxt_SITECATEGORY.c - iptables extension for the target "SITECATEGORY"
 * (kernel module webfence): fills struct sitecategory_info.
 *
 *   -j SITECATEGORY [--block LIST] [--dns-mode] [--tls-mode]
 *                   [--block-non-managed] [--pass-and-flag]
 *
 * Every field the options set is written as 1; fields not named stay 0.
 */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <xtables.h>

#include "xt_SITECATEGORY.h"
#include "xt_idlist.h"

/* These ids must match the .id fields in sitecategory_tg_opts; the parse switch dispatches on
   them. */
enum {
	O_BLOCK = 0,
	O_DNS_MODE,
	O_TLS_MODE,
	O_BLOCK_NON_MANAGED,
	O_PASS_AND_FLAG,
};

/* The array position is the category index printed in the help list. */
static const char *const sitecategory_names[] = {
	"Non-Managed", "Adult Content", "News", "Job Search", "Gambling",
	"Travel/Tourism", "Shopping", "Entertainment", "Chatrooms",
	"Dating Sites", "Game Sites", "Investment Sites", "E-Banking",
	"Crime/Terrorism", "Personal Beliefs/Cults", "Politics", "Sports",
	"www-Email Sites", "Violence/Undesirable", "Malicious",
	"Search Sites", "Health Sites", "Clubs and Societies",
	"Music Downloads", "Business Oriented", "Government Blocking List",
	"Educational", "Advertising", "Drugs/Alcohol", "Computing/IT",
	"Swimsuit/Lingerie/Models", "Spam", "Reserved",
};

/* block is XTOPT_MULTI, so repeated --block options add to the same set; the other four options
   take no argument. */
static const struct xt_option_entry sitecategory_tg_opts[] = {
	{ .name = "block", .id = O_BLOCK, .type = XTTYPE_STRING,
	  .flags = XTOPT_MULTI },
	{ .name = "dns-mode", .id = O_DNS_MODE, .type = XTTYPE_NONE },
	{ .name = "tls-mode", .id = O_TLS_MODE, .type = XTTYPE_NONE },
	{ .name = "block-non-managed", .id = O_BLOCK_NON_MANAGED,
	  .type = XTTYPE_NONE },
	{ .name = "pass-and-flag", .id = O_PASS_AND_FLAG,
	  .type = XTTYPE_NONE },
	XTOPT_TABLEEND,
};

static void sitecategory_tg_help(void)
{
	unsigned int i;

	/* The largest index accepted by --block is SITECATEGORY_SLOTS - 1. */
	printf("SITECATEGORY target options:\n"
	       "  --block list              block requests of these categories:\n"
	       "                            indexes 0..%d and ranges, e.g. 1,4,9-13\n"
	       "  --dns-mode                DNS queries: hand the name to the lookup\n"
	       "                            only, never decide (wins over --tls-mode)\n"
	       "  --tls-mode                TLS ClientHello: judge the server name\n"
	       "                            (neither mode: HTTP requests, Host header)\n"
	       "  --block-non-managed       also block category 0 (Non-Managed)\n"
	       "  --pass-and-flag           pass blocked requests, flag them for the\n"
	       "                            category service instead\n"
	       "Categories:\n",
	       SITECATEGORY_SLOTS - 1);
	/* The count of entries is taken from the array itself, so adding a name adds a line to the
	   help. */
	for (i = 0; i < sizeof(sitecategory_names) / sizeof(*sitecategory_names);
	     i++)
		printf("  %2u %s\n", i, sitecategory_names[i]);
}

/* The parse bounds of 0..SITECATEGORY_SLOTS-1 keep n inside blocked[]. */
static void sitecategory_block_add(void *set, unsigned int n)
{
	((struct sitecategory_info *)set)->blocked[n] = 1;
}

static bool sitecategory_block_has(const void *set, unsigned int n)
{
	return ((const struct sitecategory_info *)set)->blocked[n] != 0;
}

/* xtables_option_parse checks the argument against the option's type before the switch fills in
   the field; repeating a flag sets the same 1 again. */
static void sitecategory_tg_parse(struct xt_option_call *cb)
{
	struct sitecategory_info *info = cb->data;

	xtables_option_parse(cb);
	switch (cb->entry->id) {
	case O_BLOCK:
		/* Indexes and ranges are marked one category at a time through sitecategory_block_add. */
		xt_idlist_parse(cb->ext_name, cb->entry->name, cb->arg, 0,
				SITECATEGORY_SLOTS - 1, sitecategory_block_add,
				info);
		break;
	case O_DNS_MODE:
		info->dns_mode = 1;
		break;
	case O_TLS_MODE:
		info->https_mode = 1;
		break;
	case O_BLOCK_NON_MANAGED:
		info->block_non_managed = 1;
		break;
	case O_PASS_AND_FLAG:
		info->pass_and_flag = 1;
		break;
	}
}

/* prefix "--" for save, "" for the listing */
static void sitecategory_tg_show(const struct sitecategory_info *info,
				 const char *dash)
{
	if (!xt_idlist_empty(info, 0, SITECATEGORY_SLOTS - 1,
			     sitecategory_block_has)) {
		/* The listing shows " block:" and the save form " --block ", so the saved text parses
		   again as options. */
		printf(" %sblock%s", dash, *dash ? " " : ":");
		xt_idlist_print(info, 0, SITECATEGORY_SLOTS - 1,
				sitecategory_block_has);
	}
	if (info->dns_mode)
		printf(" %sdns-mode", dash);
	if (info->https_mode)
		printf(" %stls-mode", dash);
	/* the target acts on exactly 1 only */
	if (info->block_non_managed == 1)
		printf(" %sblock-non-managed", dash);
	if (info->pass_and_flag)
		printf(" %spass-and-flag", dash);
}

/* The listing names the target itself, while save prints only the options after the "-j
   SITECATEGORY" that iptables-save writes. */
static void sitecategory_tg_print(const void *ip __attribute__((unused)),
				  const struct xt_entry_target *target,
				  int numeric __attribute__((unused)))
{
	printf(" SITECATEGORY");
	sitecategory_tg_show((const void *)target->data, "");
}

static void sitecategory_tg_save(const void *ip __attribute__((unused)),
				 const struct xt_entry_target *target)
{
	sitecategory_tg_show((const void *)target->data, "--");
}

/* size and userspacesize both cover the whole struct, so every field counts when rules are
   compared. */
static struct xtables_target sitecategory_tg_reg = {
	.version	= XTABLES_VERSION,
	.name		= "SITECATEGORY",
	.revision	= 0,
	.family		= NFPROTO_IPV4,
	.size		= XT_ALIGN(sizeof(struct sitecategory_info)),
	.userspacesize	= XT_ALIGN(sizeof(struct sitecategory_info)),
	.help		= sitecategory_tg_help,
	.print		= sitecategory_tg_print,
	.save		= sitecategory_tg_save,
	.x6_parse	= sitecategory_tg_parse,
	.x6_options	= sitecategory_tg_opts,
};

/* Runs when the extension library is loaded, so the target is registered before any rule is
   parsed. */
static void __attribute__((constructor)) sitecategory_tg_ldr(void)
{
	xtables_register_target(&sitecategory_tg_reg);
}
