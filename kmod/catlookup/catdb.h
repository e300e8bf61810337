/*
 * catdb.h - the category database and the user table of catlookup: their
 * binary layout, the checks a loader runs on them and the lookups.
 *
 * Plain C over a pointer and a length, with no kernel and no C library
 * interface, so that the module, the database compiler (tools/sitecat) and
 * the host tests run the very same code.
 *
 * Database image (all integers in the byte order of the machine that built
 * it, recorded in byte_order; the module uses the image as it lies):
 *
 *   header   64 bytes, struct catdb_header
 *   slots    (1 << slot_bits) x struct catdb_slot, open addressing
 *   filter   (1 << slot_bits) bytes as 32-bit words: a Bloom filter of
 *            the stored names, two bits of one word for each
 *   pool     the names, lower case, without terminator or trailing dot
 *
 * A name is hashed from its last byte to its first, so the hash of every
 * label suffix of a looked-up name falls out of one pass over it. An entry
 * lies at most max_probe slots after its home slot (linear probing); the
 * check proves this for every entry, so a lookup costs a bounded number of
 * probes whatever the image holds. Most label suffixes of a looked-up name
 * are stored nowhere: the filter answers those from one word, without a
 * probe run and without the branch mispredictions one costs.
 *
 * User table image: a 32-byte struct catdb_users_header, then count x
 * struct catdb_user sorted by addr (ascending, no repeats).
 */
#ifndef CATDB_H
#define CATDB_H

#ifdef __KERNEL__
#include <linux/types.h>
typedef u8 catdb_u8;
typedef u16 catdb_u16;
typedef u32 catdb_u32;
typedef size_t catdb_size;
#else
typedef __UINT8_TYPE__ catdb_u8;
typedef __UINT16_TYPE__ catdb_u16;
typedef __UINT32_TYPE__ catdb_u32;
typedef __SIZE_TYPE__ catdb_size;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CATDB_VERSION 2
#define CATDB_BYTE_ORDER 0x01020304u
#define CATDB_CATEGORIES 33 /* indexes 0..32; 0 is "Non-Managed" */
#define CATDB_NAME_MAX 253 /* longest name, without a trailing dot */
#define CATDB_LABEL_MAX 63
#define CATDB_LABELS_MAX 127
#define CATDB_PROBE_LIMIT 64 /* largest max_probe an image may declare */
#define CATDB_SLOT_BITS_MIN 4 /* the filter is at least four words */
#define CATDB_SLOT_BITS_MAX 28
#define CATDB_USERNAME_MAX 32

struct catdb_header {
	catdb_u8 magic[4]; /* "SCDB" */
	catdb_u32 byte_order; /* CATDB_BYTE_ORDER as the builder stored it */
	catdb_u16 version; /* CATDB_VERSION */
	catdb_u16 header_size; /* sizeof(struct catdb_header) */
	catdb_u32 total_size; /* of the whole image */
	catdb_u32 checksum; /* CRC-32 of the image with this field 0 */
	catdb_u32 names; /* entries in the slots */
	catdb_u32 slot_bits; /* 1 << slot_bits slots */
	catdb_u32 max_probe; /* farthest entry from its home slot */
	catdb_u32 pool_size; /* bytes of names */
	catdb_u16 min_labels; /* fewest labels of an entry */
	catdb_u16 max_labels; /* most labels of an entry */
	catdb_u32 slots_offset; /* = header_size */
	catdb_u32 filter_offset; /* = slots_offset + 8 << slot_bits */
	catdb_u32 pool_offset; /* = filter_offset + 1 << slot_bits */
	catdb_u8 reserved[12]; /* 0 */
};

struct catdb_slot {
	catdb_u32 name_off; /* into the pool */
	catdb_u8 len; /* 0: empty slot */
	catdb_u8 category; /* 0..32 */
	catdb_u16 tag; /* low 16 bits of the name's hash */
};

struct catdb_users_header {
	catdb_u8 magic[4]; /* "SCUS" */
	catdb_u32 byte_order;
	catdb_u16 version;
	catdb_u16 header_size; /* sizeof(struct catdb_users_header) */
	catdb_u32 total_size;
	catdb_u32 checksum; /* CRC-32 of the image with this field 0 */
	catdb_u32 count;
	catdb_u8 reserved[8];
};

struct catdb_user {
	catdb_u32 addr; /* IPv4 address as it lies in the IP header */
	char name[CATDB_USERNAME_MAX]; /* zero-padded, not always terminated */
};

/* A checked image: what a lookup reads. */
struct catdb {
	const struct catdb_header *hdr;
	const struct catdb_slot *slots;
	const catdb_u32 *filter;
	const char *pool;
	catdb_u32 mask;
};

struct catdb_users {
	const struct catdb_user *users;
	catdb_u32 count;
};

/* Results of the checks (0 = sound). */
enum catdb_error {
	CATDB_OK = 0,
	CATDB_E_SHORT, /* smaller than its header */
	CATDB_E_MAGIC, /* neither a database nor a user table */
	CATDB_E_BYTE_ORDER, /* built on a machine of the other byte order */
	CATDB_E_VERSION,
	CATDB_E_SIZE, /* sizes or offsets disagree with the length */
	CATDB_E_CHECKSUM,
	CATDB_E_LAYOUT, /* slot count, probe bound or label bounds out of range */
	CATDB_E_ENTRY, /* an entry outside the pool, badly formed or misplaced */
	CATDB_E_COUNT, /* entries counted differ from the header */
	CATDB_E_ORDER, /* user table not sorted or with a repeated address */
};

/* One line of text for each error, for log lines and the tool. */
const char *catdb_strerror(int err);

/* Results of catdb_lookup other than a category index. */
#define CATDB_UNKNOWN (-1) /* a sound name the database does not know */
#define CATDB_MALFORMED (-2) /* empty, too long or not a host name */

/* Which image a buffer holds: 'd' database, 'u' user table, 0 neither. */
int catdb_kind(const void *buf, catdb_size len);

/*
 * Checks a database image completely and fills db. Every entry is visited:
 * yield, when given, is called every few thousand entries so a loader in
 * process context can let others run.
 */
int catdb_check(struct catdb *db, const void *buf, catdb_size len,
		void (*yield)(void));
int catdb_users_check(struct catdb_users *users, const void *buf,
		      catdb_size len);

/*
 * Category index 0..32 of name[0..len), most specific entry first, or
 * CATDB_UNKNOWN / CATDB_MALFORMED. The name is taken as a host: one
 * trailing dot and a ":port" suffix are dropped, letters are compared
 * without case, an IPv4 literal matches only an entry of the same address
 * and a bracketed IPv6 literal never matches.
 */
int catdb_lookup(const struct catdb *db, const char *name, catdb_size len);

/*
 * Brings a name into the form the database stores: lower case, no
 * trailing dot, no port. Writes at most CATDB_NAME_MAX bytes to out and
 * returns their number, or CATDB_MALFORMED. *labels gets the label count.
 */
int catdb_normalize(const char *name, catdb_size len, char *out,
		    unsigned int *labels);

/* User name for an address, or 0; at most CATDB_USERNAME_MAX bytes. */
const char *catdb_user_find(const struct catdb_users *users, catdb_u32 addr);

/* The hash a name is stored under (name already normalized). */
catdb_u32 catdb_hash(const char *name, catdb_size len);
/* Home slot and tag of a hash. */
catdb_u32 catdb_home(catdb_u32 hash, catdb_u32 slot_bits);
#define catdb_tag(hash) ((catdb_u16)(hash))
/* Filter word of a hash, and the two bits the name sets in it. */
catdb_u32 catdb_filter_word(catdb_u32 hash, catdb_u32 slot_bits);
catdb_u32 catdb_filter_bits(catdb_u32 hash);

/* CRC-32 (the one of zlib and Ethernet), continued from crc. */
catdb_u32 catdb_crc32(catdb_u32 crc, const void *buf, catdb_size len);

#ifdef __cplusplus
}
#endif

#endif /* CATDB_H */
