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
#include <unistd.h>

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
	fprintf(stderr, "usage: see the head of vmtool.c\n");
	return 2;
}
