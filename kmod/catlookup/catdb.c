/*
 * catdb.c - checks and lookups of the category database and the user
 * table (layout in catdb.h). Shared by the module and user space.
 */
#include "catdb.h"

#define FNV_BASIS 2166136261u
#define FNV_PRIME 16777619u

static const catdb_u8 db_magic[4] = { 'S', 'C', 'D', 'B' };
static const catdb_u8 users_magic[4] = { 'S', 'C', 'U', 'S' };

const char *catdb_strerror(int err)
{
	switch (err) {
	case CATDB_OK:
		return "sound";
	case CATDB_E_SHORT:
		return "shorter than its header";
	case CATDB_E_MAGIC:
		return "not a category database or user table";
	case CATDB_E_BYTE_ORDER:
		return "built for the other byte order";
	case CATDB_E_VERSION:
		return "format version not supported";
	case CATDB_E_SIZE:
		return "sizes do not match its length";
	case CATDB_E_CHECKSUM:
		return "checksum mismatch";
	case CATDB_E_LAYOUT:
		return "table layout out of range";
	case CATDB_E_ENTRY:
		return "an entry is out of bounds, malformed or misplaced";
	case CATDB_E_COUNT:
		return "entry count does not match the header";
	case CATDB_E_ORDER:
		return "user table not sorted by address or with a repeated address";
	}
	return "unknown error";
}

static int same4(const void *a, const catdb_u8 *b)
{
	const catdb_u8 *p = a;

	return p[0] == b[0] && p[1] == b[1] && p[2] == b[2] && p[3] == b[3];
}

static catdb_u32 order_flip(catdb_u32 x)
{
	return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) |
	       (x << 24);
}

/* The start both image kinds share: magic, the builder's byte order, version. */
static int check_ident(const void *magic, const catdb_u8 *want,
		       catdb_u32 byte_order, catdb_u16 version)
{
	if (!same4(magic, want))
		return CATDB_E_MAGIC;
	if (byte_order != CATDB_BYTE_ORDER)
		return byte_order == order_flip(CATDB_BYTE_ORDER) ?
			       CATDB_E_BYTE_ORDER :
			       CATDB_E_MAGIC;
	if (version != CATDB_VERSION)
		return CATDB_E_VERSION;
	return 0;
}

int catdb_kind(const void *buf, catdb_size len)
{
	if (!buf || len < 4)
		return 0;
	if (same4(buf, db_magic))
		return 'd';
	if (same4(buf, users_magic))
		return 'u';
	return 0;
}

/* Bitwise CRC-32 would cost eight steps a byte; a table built once costs one. */
static catdb_u32 crc_table[256];

static void crc_table_init(void)
{
	catdb_u32 i, k, c;

	for (i = 0; i < 256; i++) {
		c = i;
		for (k = 0; k < 8; k++)
			c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
		crc_table[i] = c;
	}
}

catdb_u32 catdb_crc32(catdb_u32 crc, const void *buf, catdb_size len)
{
	const catdb_u8 *p = buf;

	if (!crc_table[1])
		crc_table_init();
	crc = ~crc;
	while (len--)
		crc = crc_table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

/* CRC of an image whose 32-bit checksum field at off counts as 0. */
static catdb_u32 image_crc(const void *buf, catdb_size len, catdb_size off)
{
	static const catdb_u8 zero[4];
	const catdb_u8 *p = buf;
	catdb_u32 crc;

	crc = catdb_crc32(0, p, off);
	crc = catdb_crc32(crc, zero, 4);
	return catdb_crc32(crc, p + off + 4, len - off - 4);
}

static catdb_u32 mix(catdb_u32 h)
{
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h;
}

catdb_u32 catdb_hash(const char *name, catdb_size len)
{
	catdb_u32 h = FNV_BASIS;

	while (len--)
		h = (h ^ (catdb_u8)name[len]) * FNV_PRIME;
	return mix(h);
}

catdb_u32 catdb_home(catdb_u32 hash, catdb_u32 slot_bits)
{
	return slot_bits ? hash >> (32 - slot_bits) : 0;
}

/* 1 << slot_bits bytes of filter: 1 << (slot_bits - 2) words. */
catdb_u32 catdb_filter_word(catdb_u32 hash, catdb_u32 slot_bits)
{
	return hash >> (34 - slot_bits);
}

/*
 * Two bits of the word, from a multiple of the hash: its top bits depend
 * on all of the hash, so they are not the ones that chose the word.
 */
catdb_u32 catdb_filter_bits(catdb_u32 hash)
{
	catdb_u32 g = hash * 0x9e3779b1u;

	return (1u << (g >> 27)) | (1u << ((g >> 22) & 31));
}

static int is_digit(unsigned char c)
{
	return c >= '0' && c <= '9';
}

/*
 * Bytes of a host name folded to lower case ('.' kept); FOLD_BAD for every
 * other byte, a bit no host character has, so a pass can OR its bytes
 * together and test once at the end. Tables, because the lookup reads
 * each byte of the name through them.
 */
#define FOLD_BAD 0x80
#define FOLD(c)                                                          \
	((c) >= 'A' && (c) <= 'Z' ? ((c) | 0x20) :                          \
	 ((c) >= 'a' && (c) <= 'z') || ((c) >= '0' && (c) <= '9') ||      \
		 (c) == '-' || (c) == '_' || (c) == '.' ?                  \
				    (c) :                                  \
				    FOLD_BAD)
#define FOLD4(c) FOLD(c), FOLD((c) + 1), FOLD((c) + 2), FOLD((c) + 3)
#define FOLD16(c) FOLD4(c), FOLD4((c) + 4), FOLD4((c) + 8), FOLD4((c) + 12)
#define FOLD64(c) FOLD16(c), FOLD16((c) + 16), FOLD16((c) + 32), FOLD16((c) + 48)
static const catdb_u8 fold[256] = { FOLD64(0), FOLD64(64), FOLD64(128),
				    FOLD64(192) };
/* 1 for '.', else 0: counting dots by a load keeps the pass free of branches */
#define DOT(c) ((c) == '.')
#define DOT4(c) DOT(c), DOT((c) + 1), DOT((c) + 2), DOT((c) + 3)
#define DOT16(c) DOT4(c), DOT4((c) + 4), DOT4((c) + 8), DOT4((c) + 12)
#define DOT64(c) DOT16(c), DOT16((c) + 16), DOT16((c) + 32), DOT16((c) + 48)
static const catdb_u8 is_dot[256] = { DOT64(0), DOT64(64), DOT64(128),
				      DOT64(192) };

/* Host characters folded to lower case; 0 for any other byte. */
static unsigned char host_char(unsigned char c)
{
	if (c >= 'A' && c <= 'Z')
		return c + ('a' - 'A');
	if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_')
		return c;
	return 0;
}

/*
 * Drops a ":port" suffix (1 to 5 digits) and one trailing dot. Returns the
 * remaining length, CATDB_UNKNOWN for a bracketed IPv6 literal or
 * CATDB_MALFORMED.
 */
static int host_part(const char *name, catdb_size len)
{
	catdb_size digits = 0;

	if (len && name[0] == '[')
		return CATDB_UNKNOWN;
	/*
	 * A port is 1 to 5 digits after the last colon. A colon anywhere else
	 * is no host character, which the caller's pass over the name refuses.
	 */
	while (digits < len && digits < 6 && is_digit(name[len - 1 - digits]))
		digits++;
	if (digits < len && name[len - 1 - digits] == ':') {
		if (digits < 1 || digits > 5)
			return CATDB_MALFORMED;
		len -= digits + 1;
	}
	if (len && name[len - 1] == '.')
		len--;
	if (len == 0 || len > CATDB_NAME_MAX)
		return CATDB_MALFORMED;
	return (int)len;
}

/* Four decimal labels of at most 255 each, no leading zeros. */
static int is_ipv4(const char *s, catdb_size len)
{
	unsigned int parts = 0, value = 0, digits = 0;
	catdb_size i;

	for (i = 0; i <= len; i++) {
		if (i == len || s[i] == '.') {
			if (!digits || value > 255 || (digits > 1 && s[i - digits] == '0'))
				return 0;
			parts++;
			value = digits = 0;
		} else if (is_digit(s[i]) && digits < 3) {
			value = value * 10 + (s[i] - '0');
			digits++;
		} else {
			return 0;
		}
	}
	return parts == 4;
}

/* Checks the labels of a lower-case name; returns their count or 0. */
static unsigned int count_labels(const char *s, catdb_size len)
{
	unsigned int labels = 1, label = 0;
	catdb_size i;

	for (i = 0; i < len; i++) {
		if (s[i] == '.') {
			if (!label)
				return 0;
			labels++;
			label = 0;
		} else {
			unsigned char c = s[i];

			/* stored names are already folded to lower case */
			if (!c || host_char(c) != c || ++label > CATDB_LABEL_MAX)
				return 0;
		}
	}
	return label ? labels : 0;
}

int catdb_normalize(const char *name, catdb_size len, char *out,
		    unsigned int *labels)
{
	catdb_size i;
	int n = host_part(name, len);

	if (n < 0)
		return CATDB_MALFORMED;
	for (i = 0; i < (catdb_size)n; i++) {
		unsigned char c = name[i];

		out[i] = c == '.' ? '.' : host_char(c);
		if (!out[i])
			return CATDB_MALFORMED;
	}
	*labels = count_labels(out, n);
	if (!*labels || *labels > CATDB_LABELS_MAX)
		return CATDB_MALFORMED;
	return n;
}


/*
 * Category of the suffix s[0..len) of a checked name. The pass leaves the
 * name as it came, so a name that differs from the stored one is compared
 * again through the fold table.
 */
static int probe(const struct catdb *db, const char *s, catdb_size len,
		 catdb_u32 hash)
{
	const struct catdb_header *h = db->hdr;
	catdb_u32 i = catdb_home(hash, h->slot_bits), n;
	catdb_u16 tag = catdb_tag(hash);

	for (n = 0; n <= h->max_probe; n++, i = (i + 1) & db->mask) {
		const struct catdb_slot *slot = &db->slots[i];
		const char *p;
		catdb_size k;

		if (!slot->len)
			break;
		if (slot->tag != tag || slot->len != len)
			continue;
		/* names mostly come in lower case: one memcmp settles them */
		p = db->pool + slot->name_off;
		if (!__builtin_memcmp(p, s, len))
			return slot->category;
		for (k = 0; k < len && p[k] == (char)fold[(catdb_u8)s[k]]; k++)
			;
		if (k == len)
			return slot->category;
	}
	return CATDB_UNKNOWN;
}

/* The suffix arrays of catdb_lookup wrap with CATDB_LABELS_MAX as a mask. */
typedef char catdb_labels_mask_check[(CATDB_LABELS_MAX & (CATDB_LABELS_MAX + 1)) ?
					     -1 :
					     1];

int catdb_lookup(const struct catdb *db, const char *name, catdb_size len)
{
	/*
	 * Raw hash of each label suffix, shortest first, and the index of the
	 * dot in front of it. Indexes wrap at CATDB_LABELS_MAX + 1 so a name
	 * of too many labels cannot write past them; it is refused after the
	 * pass.
	 */
	catdb_u32 hash[CATDB_LABELS_MAX + 1];
	catdb_u8 dot[CATDB_LABELS_MAX + 1];
	const struct catdb_header *hdr;
	unsigned int dots = 0, k, lo, hi, start, end, bad_label = 0;
	catdb_u8 bad = 0;
	catdb_u32 h = FNV_BASIS;
	int n, i, numeric = 1;

	n = host_part(name, len);
	if (n < 0)
		return n;
	/*
	 * One pass from the right: fold case and hash, and keep the hash of
	 * the suffix behind every dot. Without a branch on the byte: dots fall
	 * at random places in a name, so a branch on them would be
	 * mispredicted at nearly every one. The entry at index dots is written
	 * at every byte and kept once a dot moves the index on.
	 */
	for (i = n - 1; i >= 0; i--) {
		catdb_u8 b = name[i], c = fold[b];

		bad |= c;
		hash[dots & CATDB_LABELS_MAX] = h;
		dot[dots & CATDB_LABELS_MAX] = i;
		dots += is_dot[b];
		h = (h ^ c) * FNV_PRIME;
	}
	if ((bad & FOLD_BAD) || dots >= CATDB_LABELS_MAX)
		return CATDB_MALFORMED;
	hash[dots] = h;
	/* every label 1..CATDB_LABEL_MAX bytes */
	for (k = 0, end = n; k < dots; end = dot[k], k++)
		bad_label |= end - dot[k] - 1u - 1u >= CATDB_LABEL_MAX;
	bad_label |= end - 1u >= CATDB_LABEL_MAX;
	if (bad_label)
		return CATDB_MALFORMED;
	/* the top-level label: all digits makes the name an address literal */
	for (i = dots ? dot[0] + 1 : 0; i < n && numeric; i++)
		numeric = is_digit(name[i]);

	if (!db || !db->hdr)
		return CATDB_UNKNOWN;
	hdr = db->hdr;
	/*
	 * No top-level label is all digits: such a name is an address literal,
	 * which matches only an entry of the whole address.
	 */
	if (numeric) {
		if (dots != 3 || !is_ipv4(name, n) || 4 < hdr->min_labels ||
		    4 > hdr->max_labels)
			return CATDB_UNKNOWN;
		return probe(db, name, n, mix(hash[3]));
	}
	/*
	 * Only suffixes of a label count some entry has are asked for, and
	 * only those the filter does not rule out are probed. In a large
	 * table every first touch is a cache miss: ask for every filter word
	 * and home slot first so the misses overlap instead of queueing.
	 */
	lo = hdr->min_labels - 1u;
	hi = dots < hdr->max_labels ? dots : hdr->max_labels - 1u;
	for (k = lo; k <= hi; k++) {
		hash[k] = mix(hash[k]);
		__builtin_prefetch(
			&db->filter[catdb_filter_word(hash[k], hdr->slot_bits)]);
		__builtin_prefetch(
			&db->slots[catdb_home(hash[k], hdr->slot_bits)]);
	}
	for (k = hi + 1; k-- > lo;) {
		catdb_u32 bits = catdb_filter_bits(hash[k]);
		int cat;

		if ((db->filter[catdb_filter_word(hash[k], hdr->slot_bits)] &
		     bits) != bits)
			continue;
		start = k < dots ? dot[k] + 1u : 0;
		cat = probe(db, name + start, n - start, hash[k]);
		if (cat >= 0)
			return cat;
	}
	return CATDB_UNKNOWN;
}

int catdb_check(struct catdb *db, const void *buf, catdb_size len,
		void (*yield)(void))
{
	const struct catdb_header *h = buf;
	const struct catdb_slot *slots;
	const catdb_u32 *filter;
	const char *pool;
	catdb_u32 nslots, i, found = 0;
	unsigned int k;
	int err;

	db->hdr = 0;
	if (!buf || len < sizeof(*h))
		return CATDB_E_SHORT;
	err = check_ident(h->magic, db_magic, h->byte_order, h->version);
	if (err)
		return err;
	if (h->header_size != sizeof(*h) || h->total_size != len)
		return CATDB_E_SIZE;
	if (image_crc(buf, len, (const char *)&h->checksum - (const char *)h) !=
	    h->checksum)
		return CATDB_E_CHECKSUM;
	if (h->slot_bits < CATDB_SLOT_BITS_MIN ||
	    h->slot_bits > CATDB_SLOT_BITS_MAX ||
	    h->max_probe > CATDB_PROBE_LIMIT || h->min_labels < 1 ||
	    h->min_labels > h->max_labels || h->max_labels > CATDB_LABELS_MAX)
		return CATDB_E_LAYOUT;
	for (k = 0; k < sizeof(h->reserved); k++)
		if (h->reserved[k])
			return CATDB_E_LAYOUT;
	nslots = 1u << h->slot_bits;
	if (h->names >= nslots)
		return CATDB_E_LAYOUT;
	if (h->slots_offset != sizeof(*h) ||
	    h->filter_offset != h->slots_offset + nslots * sizeof(*slots) ||
	    h->pool_offset != h->filter_offset + nslots ||
	    h->pool_offset > len || len - h->pool_offset != h->pool_size)
		return CATDB_E_SIZE;

	slots = (const void *)((const char *)buf + h->slots_offset);
	filter = (const void *)((const char *)buf + h->filter_offset);
	pool = (const char *)buf + h->pool_offset;
	for (i = 0; i < nslots; i++) {
		const struct catdb_slot *s = &slots[i];
		catdb_u32 hash;
		unsigned int labels;

		if (yield && (i & 4095) == 4095)
			yield();
		if (!s->len) {
			if (s->name_off || s->category || s->tag)
				return CATDB_E_ENTRY;
			continue;
		}
		if (s->name_off > h->pool_size ||
		    h->pool_size - s->name_off < s->len ||
		    s->category >= CATDB_CATEGORIES || s->len > CATDB_NAME_MAX)
			return CATDB_E_ENTRY;
		labels = count_labels(pool + s->name_off, s->len);
		if (!labels || labels > CATDB_LABELS_MAX ||
		    labels < h->min_labels || labels > h->max_labels)
			return CATDB_E_ENTRY;
		hash = catdb_hash(pool + s->name_off, s->len);
		if (catdb_tag(hash) != s->tag ||
		    ((i - catdb_home(hash, h->slot_bits)) & (nslots - 1)) >
			    h->max_probe)
			return CATDB_E_ENTRY;
		/* a filter that rules out a stored name would hide it */
		if ((filter[catdb_filter_word(hash, h->slot_bits)] &
		     catdb_filter_bits(hash)) != catdb_filter_bits(hash))
			return CATDB_E_ENTRY;
		/* home..i must hold no empty slot, or a lookup stops short */
		for (k = catdb_home(hash, h->slot_bits); k != i;
		     k = (k + 1) & (nslots - 1))
			if (!slots[k].len)
				return CATDB_E_ENTRY;
		found++;
	}
	if (found != h->names)
		return CATDB_E_COUNT;
	db->hdr = h;
	db->slots = slots;
	db->filter = filter;
	db->pool = pool;
	db->mask = nslots - 1;
	return CATDB_OK;
}

int catdb_users_check(struct catdb_users *users, const void *buf,
		      catdb_size len)
{
	const struct catdb_users_header *h = buf;
	const struct catdb_user *u;
	catdb_u32 i;
	int err;

	users->users = 0;
	users->count = 0;
	if (!buf || len < sizeof(*h))
		return CATDB_E_SHORT;
	err = check_ident(h->magic, users_magic, h->byte_order, h->version);
	if (err)
		return err;
	if (h->header_size != sizeof(*h) || h->total_size != len ||
	    h->count > (len - sizeof(*h)) / sizeof(*u) ||
	    len - sizeof(*h) != (catdb_size)h->count * sizeof(*u))
		return CATDB_E_SIZE;
	if (image_crc(buf, len, (const char *)&h->checksum - (const char *)h) !=
	    h->checksum)
		return CATDB_E_CHECKSUM;
	for (i = 0; i < sizeof(h->reserved); i++)
		if (h->reserved[i])
			return CATDB_E_SIZE;
	u = (const void *)(h + 1);
	for (i = 1; i < h->count; i++)
		if (u[i].addr <= u[i - 1].addr)
			return CATDB_E_ORDER;
	users->users = u;
	users->count = h->count;
	return CATDB_OK;
}

const char *catdb_user_find(const struct catdb_users *users, catdb_u32 addr)
{
	catdb_u32 lo = 0, hi = users ? users->count : 0;

	while (lo < hi) {
		catdb_u32 mid = lo + (hi - lo) / 2;

		if (users->users[mid].addr == addr)
			return users->users[mid].name[0] ?
				       users->users[mid].name :
				       0;
		if (users->users[mid].addr < addr)
			lo = mid + 1;
		else
			hi = mid;
	}
	return 0;
}
