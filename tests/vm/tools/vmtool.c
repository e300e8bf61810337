/*
 * vmtool - small helpers the virtual machine's scenarios need and busybox
 * lacks. Built static; runs inside the test VM only.
 *
 *   vmtool serve PORT LOG       TCP server: per connection, logs what the
 *                               client did ("request Host=NAME", "reset",
 *                               "closed", "timeout") and answers a request
 *                               with a small 200 page naming the host
 *   vmtool dns PORT LOG A.B.C.D DNS server: logs each query's name and type,
 *                               answers A queries with the address and
 *                               others with no record
 *   vmtool ioctl DEV CMD        one ioctl; prints "ioctl CMD = RESULT errno E"
 *   vmtool read DEV             one read of 64 bytes; prints "read = N"
 *   vmtool sample FILE N USEC   reads FILE N times, USEC apart; prints each
 *                               value on one line (LED observation)
 *   vmtool sink PORT LOG        TCP server for throughput runs: per
 *                               connection, reads to the end and logs
 *                               "sink BYTES bytes in USEC us"
 *   vmtool blast ADDR PORT SECS sends zeros to ADDR:PORT for SECS seconds;
 *                               prints "blast BYTES bytes in USEC us"
 *   vmtool udpecho PORT LOG     UDP server: sends every datagram back
 *   vmtool udpping ADDR PORT N  N round trips of a 64-byte datagram, one
 *                               flow, one at a time; prints "udpping N
 *                               round trips in USEC us" (lost ones: 1 s
 *                               each, counted in "lost L")
 *   vmtool nl [-u] TYPE[:LEN]...  one zero-bodied message per argument to
 *                               the engine (netlink protocol 25), numbered
 *                               from 1, LEN default the type's length; -u:
 *                               as user nobody, without capabilities;
 *                               prints "nl TYPE LEN = RESULT errno E"
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <linux/netlink.h>

static FILE *logf;

static void logline(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vfprintf(logf, fmt, ap);
	va_end(ap);
	fputc('\n', logf);
	fflush(logf);
}

static int listen_on(int type, int port)
{
	struct sockaddr_in a;
	int one = 1;
	int fd = socket(AF_INET, type, 0);

	if (fd < 0)
		return -1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0)
		return -1;
	if (type == SOCK_STREAM && listen(fd, 16) < 0)
		return -1;
	return fd;
}

/* the Host header's value, up to CR/LF, into out */
static void find_host(const char *req, char *out, size_t size)
{
	const char *h = strstr(req, "Host: ");
	size_t n = 0;

	out[0] = 0;
	if (h == NULL)
		return;
	h += 6;
	while (h[n] && h[n] != '\r' && h[n] != '\n' && n + 1 < size)
		n++;
	memcpy(out, h, n);
	out[n] = 0;
}

static int serve(int port)
{
	int lfd = listen_on(SOCK_STREAM, port);
	unsigned int conn = 0;

	if (lfd < 0) {
		perror("serve");
		return 1;
	}
	logline("listening on %d", port);
	for (;;) {
		char req[4096], host[256], resp[512], body[300];
		struct timeval tv = { 5, 0 };
		ssize_t n;
		int fd = accept(lfd, NULL, NULL);

		if (fd < 0)
			continue;
		conn++;
		setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		n = recv(fd, req, sizeof(req) - 1, 0);
		if (n > 0) {
			req[n] = 0;
			find_host(req, host, sizeof(host));
			logline("conn %u: request Host=%s", conn, host);
			snprintf(body, sizeof(body), "welcome to %s\n", host);
			snprintf(resp, sizeof(resp),
				 "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
				 "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
				 strlen(body), body);
			send(fd, resp, strlen(resp), MSG_NOSIGNAL);
			/* wait for the client's close, to see a late reset too */
			while ((n = recv(fd, req, sizeof(req), 0)) > 0)
				;
		}
		if (n == 0)
			logline("conn %u: closed", conn);
		else if (errno == ECONNRESET)
			logline("conn %u: reset", conn);
		else if (errno == EAGAIN || errno == EWOULDBLOCK)
			logline("conn %u: timeout", conn);
		else
			logline("conn %u: error %d", conn, errno);
		close(fd);
	}
}

static int dns(int port, const char *addr)
{
	struct in_addr answer;
	int fd = listen_on(SOCK_DGRAM, port);

	if (fd < 0 || inet_pton(AF_INET, addr, &answer) != 1) {
		perror("dns");
		return 1;
	}
	logline("listening on %d", port);
	for (;;) {
		unsigned char m[512];
		struct sockaddr_in from;
		socklen_t fl = sizeof(from);
		char name[256];
		size_t p = 12, o = 0;
		unsigned int qtype;
		ssize_t n = recvfrom(fd, m, sizeof(m) - 16, 0,
				     (struct sockaddr *)&from, &fl);

		if (n < 17)
			continue;
		while (p < (size_t)n && m[p] != 0 && m[p] < 64) {
			size_t l = m[p];

			if (p + 1 + l > (size_t)n || o + l + 2 > sizeof(name))
				break;
			if (o)
				name[o++] = '.';
			memcpy(name + o, m + p + 1, l);
			o += l;
			p += 1 + l;
		}
		name[o] = 0;
		if (p + 5 > (size_t)n)
			continue;
		qtype = (m[p + 1] << 8) | m[p + 2];
		logline("query %s type %u", name, qtype);
		n = p + 5; /* answer only the question */
		m[2] = 0x81; /* response, recursion desired */
		m[3] = 0x80; /* recursion available, no error */
		m[6] = 0;
		m[7] = qtype == 1;
		m[8] = m[9] = m[10] = m[11] = 0;
		if (qtype == 1) {
			static const unsigned char rr[] = {
				0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4
			};
			memcpy(m + n, rr, sizeof(rr));
			memcpy(m + n + sizeof(rr), &answer, 4);
			n += sizeof(rr) + 4;
		}
		sendto(fd, m, n, 0, (struct sockaddr *)&from, fl);
	}
}

static long long now_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static int sink(int port)
{
	int lfd = listen_on(SOCK_STREAM, port);
	static char buf[65536];

	if (lfd < 0) {
		perror("sink");
		return 1;
	}
	logline("listening on %d", port);
	for (;;) {
		long long bytes = 0, start;
		ssize_t n;
		int fd = accept(lfd, NULL, NULL);

		if (fd < 0)
			continue;
		start = now_us();
		while ((n = recv(fd, buf, sizeof(buf), 0)) > 0)
			bytes += n;
		logline("sink %lld bytes in %lld us", bytes, now_us() - start);
		close(fd);
	}
}

static int blast(const char *addr, int port, int secs)
{
	static char buf[65536];
	struct sockaddr_in a;
	long long bytes = 0, start, end;
	int fd = socket(AF_INET, SOCK_STREAM, 0);

	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	if (fd < 0 || inet_pton(AF_INET, addr, &a.sin_addr) != 1 ||
	    connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		perror("blast");
		return 1;
	}
	start = now_us();
	end = start + (long long)secs * 1000000;
	while (now_us() < end) {
		ssize_t n = send(fd, buf, sizeof(buf), MSG_NOSIGNAL);

		if (n <= 0) {
			perror("blast send");
			return 1;
		}
		bytes += n;
	}
	printf("blast %lld bytes in %lld us\n", bytes, now_us() - start);
	close(fd);
	return 0;
}

static int udpecho(int port)
{
	int fd = listen_on(SOCK_DGRAM, port);
	char buf[2048];

	if (fd < 0) {
		perror("udpecho");
		return 1;
	}
	logline("listening on %d", port);
	for (;;) {
		struct sockaddr_in from;
		socklen_t fl = sizeof(from);
		ssize_t n = recvfrom(fd, buf, sizeof(buf), 0,
				     (struct sockaddr *)&from, &fl);

		if (n > 0)
			sendto(fd, buf, n, 0, (struct sockaddr *)&from, fl);
	}
}

static int udpping(const char *addr, int port, long count)
{
	char buf[64], back[64];
	struct sockaddr_in a;
	struct timeval tv = { 1, 0 };
	long long start;
	long i, lost = 0;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	memset(buf, 'u', sizeof(buf));
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	if (fd < 0 || inet_pton(AF_INET, addr, &a.sin_addr) != 1 ||
	    connect(fd, (struct sockaddr *)&a, sizeof(a)) < 0) {
		perror("udpping");
		return 1;
	}
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	start = now_us();
	for (i = 0; i < count; i++) {
		if (send(fd, buf, sizeof(buf), 0) != (ssize_t)sizeof(buf) ||
		    recv(fd, back, sizeof(back), 0) != (ssize_t)sizeof(back))
			lost++;
	}
	printf("udpping %ld round trips in %lld us, lost %ld\n", count,
	       now_us() - start, lost);
	close(fd);
	return 0;
}

/* the length each message type has on protocol 25 */
static int nl_len(int type)
{
	switch (type) {
	case 3:
		return 2068;
	case 7:
		return 20;
	case 8:
		return 16;
	default:
		return 4712;
	}
}

static int nl(int argc, char **argv)
{
	static char msg[8192];
	struct sockaddr_nl local, kernel;
	unsigned int seq = 1;
	int i = 0, fd;

	if (argc > 0 && strcmp(argv[0], "-u") == 0) {
		/* nobody, no capabilities left after the switch */
		if (setgid(65534) != 0 || setuid(65534) != 0) {
			perror("nl setuid");
			return 1;
		}
		i = 1;
	}
	fd = socket(AF_NETLINK, SOCK_RAW, 25);
	if (fd < 0) {
		perror("nl socket");
		return 1;
	}
	memset(&local, 0, sizeof(local));
	local.nl_family = AF_NETLINK;
	local.nl_pid = getpid();
	if (bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
		perror("nl bind");
		return 1;
	}
	memset(&kernel, 0, sizeof(kernel));
	kernel.nl_family = AF_NETLINK;
	for (; i < argc; i++) {
		struct nlmsghdr *h = (struct nlmsghdr *)msg;
		int type = atoi(argv[i]);
		const char *colon = strchr(argv[i], ':');
		int len = colon ? atoi(colon + 1) : nl_len(type);
		ssize_t r;

		if (len < (int)sizeof(*h) || len > (int)sizeof(msg))
			return 2;
		memset(msg, 0, sizeof(msg));
		h->nlmsg_len = len;
		h->nlmsg_type = type;
		h->nlmsg_seq = type == 7 ? 0 : seq++;
		h->nlmsg_pid = getpid();
		r = sendto(fd, msg, len, 0, (struct sockaddr *)&kernel,
			   sizeof(kernel));
		printf("nl %d %d = %zd errno %d\n", type, len, r,
		       r < 0 ? errno : 0);
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	logf = stdout;
	if (argc == 4 && strcmp(argv[1], "serve") == 0) {
		logf = fopen(argv[3], "a");
		return logf ? serve(atoi(argv[2])) : 1;
	}
	if (argc == 5 && strcmp(argv[1], "dns") == 0) {
		logf = fopen(argv[3], "a");
		return logf ? dns(atoi(argv[2]), argv[4]) : 1;
	}
	if (argc == 4 && strcmp(argv[1], "ioctl") == 0) {
		unsigned long cmd = strtoul(argv[3], NULL, 0);
		int fd = open(argv[2], O_RDWR);
		int r;

		if (fd < 0) {
			perror(argv[2]);
			return 1;
		}
		errno = 0;
		r = ioctl(fd, cmd, 0);
		printf("ioctl 0x%lx = %d errno %d\n", cmd, r, r < 0 ? errno : 0);
		close(fd);
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "read") == 0) {
		char buf[64];
		int fd = open(argv[2], O_RDONLY);

		if (fd < 0) {
			perror(argv[2]);
			return 1;
		}
		printf("read = %zd\n", read(fd, buf, sizeof(buf)));
		close(fd);
		return 0;
	}
	if (argc == 5 && strcmp(argv[1], "sample") == 0) {
		int i, count = atoi(argv[3]);
		useconds_t gap = (useconds_t)atoi(argv[4]);

		for (i = 0; i < count; i++) {
			char v[32] = "";
			FILE *f = fopen(argv[2], "r");

			if (f == NULL || fgets(v, sizeof(v), f) == NULL)
				return 1;
			fclose(f);
			fputs(v, stdout);
			usleep(gap);
		}
		return 0;
	}
	if (argc == 4 && strcmp(argv[1], "sink") == 0) {
		logf = fopen(argv[3], "a");
		return logf ? sink(atoi(argv[2])) : 1;
	}
	if (argc == 4 && strcmp(argv[1], "udpecho") == 0) {
		logf = fopen(argv[3], "a");
		return logf ? udpecho(atoi(argv[2])) : 1;
	}
	if (argc == 5 && strcmp(argv[1], "udpping") == 0)
		return udpping(argv[2], atoi(argv[3]), atol(argv[4]));
	if (argc >= 3 && strcmp(argv[1], "nl") == 0)
		return nl(argc - 2, argv + 2);
	if (argc == 5 && strcmp(argv[1], "blast") == 0)
		return blast(argv[2], atoi(argv[3]), atoi(argv[4]));
	fprintf(stderr, "usage: see the head of vmtool.c\n");
	return 2;
}
