/* dip_msg.h - netlink protocol 25: appclassd <-> the inspection engine */
/*
 * The private protocol of the in-kernel inspection engine ("DIP" engine).
 *
 * Protocol in short
 * -----------------
 * - Netlink protocol 25 (NETLINK_OSTREL_DIP), raw socket, unicast only.
 *   The daemon binds to its own process id and addresses every message to
 *   the kernel (pid 0, groups 0).
 * - Every message is a standard 16-byte struct nlmsghdr followed by a fixed
 *   body.  All integers are 32-bit in host byte order (engine and daemon run
 *   on the same machine); nlmsg_flags is always 0.
 * - Lengths are fixed per type and include the header:
 *
 *     type  name                   direction         length
 *     0     DIP_MSG_PATTERN        daemon -> engine  4712  (struct dip_pattern_msg)
 *     1     DIP_MSG_LOAD_BEGIN     daemon -> engine  4712  (body all zero)
 *     2     DIP_MSG_LOAD_END       daemon -> engine  4712  (body all zero)
 *     3     DIP_MSG_PACKET         daemon -> engine  2068  (struct dip_packet_msg)
 *     4     DIP_MSG_CUSTOM_BEGIN   daemon -> engine  4712  (body all zero)
 *     5     DIP_MSG_CUSTOM_END     daemon -> engine  4712  (body all zero)
 *     7     DIP_MSG_REGISTER       daemon -> engine  20    (4 zero bytes, seq 0)
 *     7     DIP_MSG_REGISTER       engine -> daemon  >=68  (struct dip_report_msg)
 *     8     DIP_MSG_REPLAY_END     daemon -> engine  16    (header only)
 *
 *   Type 6 is not used.  Types 0-5 and 8 carry a running sequence number
 *   starting at 1; the registration carries 0.
 * - The registration tells the engine the port (the sender's nlmsg_pid) to
 *   which it sends its type-7 reports during a capture replay.
 * - Nothing is acknowledged.  A full load is LOAD_BEGIN, patterns, LOAD_END;
 *   a custom reload is CUSTOM_BEGIN, patterns, CUSTOM_END.
 *
 * Usable from C++ (the daemon and its tools), from C and from kernel C.
 * Every offset and size below is checked at compile time.
 */
#ifndef APPCLASS_DIP_MSG_H
#define APPCLASS_DIP_MSG_H

#include <linux/types.h>
#ifdef __KERNEL__
#include <linux/stddef.h>
#else
#include <stddef.h>
#endif
#include <linux/netlink.h>

#if defined(__cplusplus)
#define DIP_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DIP_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define DIP_STATIC_ASSERT__(cond, line) typedef char dip_static_assert_##line[(cond) ? 1 : -1]
#define DIP_STATIC_ASSERT_(cond, line) DIP_STATIC_ASSERT__(cond, line)
#define DIP_STATIC_ASSERT(cond, msg) DIP_STATIC_ASSERT_(cond, __LINE__)
#endif

#define NETLINK_OSTREL_DIP 25

enum dip_msg_type {
	DIP_MSG_PATTERN = 0,
	DIP_MSG_LOAD_BEGIN = 1,
	DIP_MSG_LOAD_END = 2,
	DIP_MSG_PACKET = 3,
	DIP_MSG_CUSTOM_BEGIN = 4,
	DIP_MSG_CUSTOM_END = 5,
	DIP_MSG_REGISTER = 7,
	DIP_MSG_REPLAY_END = 8,
};

#define DIP_HDR_LEN 16
#define DIP_PATTERN_MSG_LEN 4712 /* also LOAD/CUSTOM begin and end */
#define DIP_PACKET_MSG_LEN 2068
#define DIP_REGISTER_MSG_LEN 20
#define DIP_REPLAY_END_MSG_LEN 16
#define DIP_REPORT_MIN_LEN 68 /* header + the 52 body bytes the daemon prints */

#define DIP_PACKET_DATA_MAX 2048

#define DIP_KIND_COUNT 11      /* pattern kinds 0..10 */
#define DIP_GET_KIND_COUNT 11  /* header-string kinds 0..10 */
#define DIP_SLOTS 4            /* patterns of one kind per block */
#define DIP_LIST_LEN 10        /* length sequences and zero positions */
#define DIP_NAME_LEN 32
#define DIP_BYTE_PATTERN_LEN 128
#define DIP_GET_STRING_LEN 64

/* DIP_MSG_PATTERN: one pattern, as the engine reads it. */
struct dip_pattern_msg {
	struct nlmsghdr hdr;
	__s32 kind;
	__s32 kind_param;
	__s32 protocol;
	__s32 priority;
	__s32 len_start;
	__s32 len_end;
	__s32 group_id;
	__s32 inner_type;
	__s32 sn_flag;
	__s32 max_pkts;
	__s32 from_pkts;
	__u32 ip_start;
	__u32 ip_end;
	__u32 sip_start;
	__u32 sip_end;
	__s32 sport_start;
	__s32 sport_end;
	__s32 dport_start;
	__s32 dport_end;
	__s32 mark;
	__s32 record_time;
	__s32 just_record;
	__s32 content_length1;
	__s32 content_length2;
	__s32 recent;
	__s32 staterecord;
	__s32 statematch;
	__s32 imdetail;
	__s32 new_pre_pattern_num;
	__s32 new_pre_pattern_flag[DIP_SLOTS];
	__s32 new_pre_pattern_str_len[DIP_SLOTS];
	__s32 new_pos_pattern_num;
	__s32 new_pos_pattern_pos[DIP_SLOTS];
	__s32 new_pos_pattern_len[DIP_SLOTS];
	__s32 lenseq1_start[DIP_LIST_LEN];
	__s32 lenseq2_start[DIP_LIST_LEN];
	__s32 lenseq1_end[DIP_LIST_LEN];
	__s32 lenseq2_end[DIP_LIST_LEN];
	__s32 zeroposition[DIP_LIST_LEN];
	__s32 lennum1;
	__s32 lennum2;
	__s32 zeronum;
	__s32 config_zeronum1;
	__s32 config_zeronum2;
	/* dir, lwdir, low: this order on the wire, unlike the parser's record */
	__s32 dir;
	__s32 lwdir;
	__s32 low;
	__s32 checkpkt;
	__s32 method;
	char name[DIP_NAME_LEN];
	unsigned char new_pre_pattern_string[DIP_SLOTS][DIP_BYTE_PATTERN_LEN];
	unsigned char new_pos_pattern_string[DIP_SLOTS][DIP_BYTE_PATTERN_LEN];
	__s32 new_get_pattern_string_num[DIP_GET_KIND_COUNT];
	__s32 new_get_pattern_string_flag[DIP_GET_KIND_COUNT][DIP_SLOTS];
	__s32 new_get_pattern_string_len[DIP_GET_KIND_COUNT][DIP_SLOTS];
	char new_get_pattern_string[DIP_GET_KIND_COUNT][DIP_SLOTS][DIP_GET_STRING_LEN];
	__s32 interseqno;
};

/* DIP_MSG_PACKET: one replayed IPv4 packet from its IP header on. */
struct dip_packet_msg {
	struct nlmsghdr hdr;
	__u32 pkt_len;
	unsigned char pkt_data[DIP_PACKET_DATA_MAX];
};

/* Type-7 report of the engine during a replay (the daemon reads 52 bytes). */
struct dip_report_msg {
	struct nlmsghdr hdr;
	__u32 reserved[4]; /* not read by the daemon */
	__u32 addr_a;      /* IPv4 address as a number: first octet = MSB */
	__u32 addr_b;
	__u32 port_a;
	__u32 port_b;
	__u32 pro;
	__u32 num;
	__u32 len;
	__u32 mark;
	__u32 ct_mark;
};

#define DIP_OFFSET_IS(type, field, off) \
	DIP_STATIC_ASSERT(offsetof(struct type, field) == (off), #type "." #field " offset")

DIP_STATIC_ASSERT(sizeof(struct nlmsghdr) == DIP_HDR_LEN, "nlmsghdr size");
DIP_STATIC_ASSERT(sizeof(struct dip_pattern_msg) == DIP_PATTERN_MSG_LEN, "pattern message size");
DIP_STATIC_ASSERT(sizeof(struct dip_packet_msg) == DIP_PACKET_MSG_LEN, "packet message size");
DIP_STATIC_ASSERT(sizeof(struct dip_report_msg) == DIP_REPORT_MIN_LEN, "report size");
DIP_STATIC_ASSERT(DIP_REGISTER_MSG_LEN == DIP_HDR_LEN + 4, "registration size");
DIP_STATIC_ASSERT(DIP_REPLAY_END_MSG_LEN == DIP_HDR_LEN, "replay end size");

DIP_OFFSET_IS(nlmsghdr, nlmsg_len, 0);
DIP_OFFSET_IS(nlmsghdr, nlmsg_type, 4);
DIP_OFFSET_IS(nlmsghdr, nlmsg_flags, 6);
DIP_OFFSET_IS(nlmsghdr, nlmsg_seq, 8);
DIP_OFFSET_IS(nlmsghdr, nlmsg_pid, 12);

DIP_OFFSET_IS(dip_pattern_msg, kind, 16);
DIP_OFFSET_IS(dip_pattern_msg, kind_param, 20);
DIP_OFFSET_IS(dip_pattern_msg, protocol, 24);
DIP_OFFSET_IS(dip_pattern_msg, priority, 28);
DIP_OFFSET_IS(dip_pattern_msg, len_start, 32);
DIP_OFFSET_IS(dip_pattern_msg, len_end, 36);
DIP_OFFSET_IS(dip_pattern_msg, group_id, 40);
DIP_OFFSET_IS(dip_pattern_msg, inner_type, 44);
DIP_OFFSET_IS(dip_pattern_msg, sn_flag, 48);
DIP_OFFSET_IS(dip_pattern_msg, max_pkts, 52);
DIP_OFFSET_IS(dip_pattern_msg, from_pkts, 56);
DIP_OFFSET_IS(dip_pattern_msg, ip_start, 60);
DIP_OFFSET_IS(dip_pattern_msg, ip_end, 64);
DIP_OFFSET_IS(dip_pattern_msg, sip_start, 68);
DIP_OFFSET_IS(dip_pattern_msg, sip_end, 72);
DIP_OFFSET_IS(dip_pattern_msg, sport_start, 76);
DIP_OFFSET_IS(dip_pattern_msg, sport_end, 80);
DIP_OFFSET_IS(dip_pattern_msg, dport_start, 84);
DIP_OFFSET_IS(dip_pattern_msg, dport_end, 88);
DIP_OFFSET_IS(dip_pattern_msg, mark, 92);
DIP_OFFSET_IS(dip_pattern_msg, record_time, 96);
DIP_OFFSET_IS(dip_pattern_msg, just_record, 100);
DIP_OFFSET_IS(dip_pattern_msg, content_length1, 104);
DIP_OFFSET_IS(dip_pattern_msg, content_length2, 108);
DIP_OFFSET_IS(dip_pattern_msg, recent, 112);
DIP_OFFSET_IS(dip_pattern_msg, staterecord, 116);
DIP_OFFSET_IS(dip_pattern_msg, statematch, 120);
DIP_OFFSET_IS(dip_pattern_msg, imdetail, 124);
DIP_OFFSET_IS(dip_pattern_msg, new_pre_pattern_num, 128);
DIP_OFFSET_IS(dip_pattern_msg, new_pre_pattern_flag, 132);
DIP_OFFSET_IS(dip_pattern_msg, new_pre_pattern_str_len, 148);
DIP_OFFSET_IS(dip_pattern_msg, new_pos_pattern_num, 164);
DIP_OFFSET_IS(dip_pattern_msg, new_pos_pattern_pos, 168);
DIP_OFFSET_IS(dip_pattern_msg, new_pos_pattern_len, 184);
DIP_OFFSET_IS(dip_pattern_msg, lenseq1_start, 200);
DIP_OFFSET_IS(dip_pattern_msg, lenseq2_start, 240);
DIP_OFFSET_IS(dip_pattern_msg, lenseq1_end, 280);
DIP_OFFSET_IS(dip_pattern_msg, lenseq2_end, 320);
DIP_OFFSET_IS(dip_pattern_msg, zeroposition, 360);
DIP_OFFSET_IS(dip_pattern_msg, lennum1, 400);
DIP_OFFSET_IS(dip_pattern_msg, lennum2, 404);
DIP_OFFSET_IS(dip_pattern_msg, zeronum, 408);
DIP_OFFSET_IS(dip_pattern_msg, config_zeronum1, 412);
DIP_OFFSET_IS(dip_pattern_msg, config_zeronum2, 416);
DIP_OFFSET_IS(dip_pattern_msg, dir, 420);
DIP_OFFSET_IS(dip_pattern_msg, lwdir, 424);
DIP_OFFSET_IS(dip_pattern_msg, low, 428);
DIP_OFFSET_IS(dip_pattern_msg, checkpkt, 432);
DIP_OFFSET_IS(dip_pattern_msg, method, 436);
DIP_OFFSET_IS(dip_pattern_msg, name, 440);
DIP_OFFSET_IS(dip_pattern_msg, new_pre_pattern_string, 472);
DIP_OFFSET_IS(dip_pattern_msg, new_pos_pattern_string, 984);
DIP_OFFSET_IS(dip_pattern_msg, new_get_pattern_string_num, 1496);
DIP_OFFSET_IS(dip_pattern_msg, new_get_pattern_string_flag, 1540);
DIP_OFFSET_IS(dip_pattern_msg, new_get_pattern_string_len, 1716);
DIP_OFFSET_IS(dip_pattern_msg, new_get_pattern_string, 1892);
DIP_OFFSET_IS(dip_pattern_msg, interseqno, 4708);

DIP_OFFSET_IS(dip_packet_msg, pkt_len, 16);
DIP_OFFSET_IS(dip_packet_msg, pkt_data, 20);

/* Report fields sit at these body offsets (body = message + 16). */
DIP_OFFSET_IS(dip_report_msg, addr_a, DIP_HDR_LEN + 16);
DIP_OFFSET_IS(dip_report_msg, addr_b, DIP_HDR_LEN + 20);
DIP_OFFSET_IS(dip_report_msg, port_a, DIP_HDR_LEN + 24);
DIP_OFFSET_IS(dip_report_msg, port_b, DIP_HDR_LEN + 28);
DIP_OFFSET_IS(dip_report_msg, pro, DIP_HDR_LEN + 32);
DIP_OFFSET_IS(dip_report_msg, num, DIP_HDR_LEN + 36);
DIP_OFFSET_IS(dip_report_msg, len, DIP_HDR_LEN + 40);
DIP_OFFSET_IS(dip_report_msg, mark, DIP_HDR_LEN + 44);
DIP_OFFSET_IS(dip_report_msg, ct_mark, DIP_HDR_LEN + 48);

#endif /* APPCLASS_DIP_MSG_H */
