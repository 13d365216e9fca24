/* The floor for tools/bench-service: the least a process can do to answer over a tty. */

/*
 * It opens the line as the service's POSIX engine does, reads one byte per read, stamps the
 * frame's last byte and answers from that stamp with the best timer a process has: absolute
 * CLOCK_MONOTONIC deadlines and a timer slack of 1 ns, on one thread that does nothing else.
 * What the service takes beyond this is its own overhead.
 *
 *   Repair      'k'  100 ms, 2B, 30 ms, reply 00
 *   ReadBlock   'l'  2B at once, 30 ms, reply: the designation and 2560 bytes of block
 *   WriteBlock  's'  2B at once, 30 ms, reply: the designation
 *   WriteProgram 'w' 100 ms, 2B, 30 ms, reply: the name
 * Other requests get nothing. Usage: pty_floor DEVICE; it prints "Serial interface set to
 * DEVICE " once it serves the line, and ends on SIGTERM or SIGINT.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { PauseBeforeAckMs = 100, PauseAfterAckMs = 30, BlockBytes = 2560, DesignationBytes = 15 };
enum { MaxData = 10000 };

static uint16_t crcArc(const uint8_t* bytes, int length) {
    uint16_t crc = 0;
    for (int i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

static int64_t nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void sleepUntil(int64_t deadline) {
    struct timespec at = {(time_t)(deadline / 1000000000), (long)(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) == EINTR) {
    }
}

static int writeAll(int fd, const uint8_t* bytes, int length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, (size_t)length);
        if (n > 0) {
            bytes += n;
            length -= (int)n;
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd writable = {fd, POLLOUT, 0};
            poll(&writable, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

static int sendReply(int fd, uint8_t code, const uint8_t* payload, int length) {
    static uint8_t frame[MaxData + 16];
    memcpy(frame, "\xAA\x55\xAA\x55\x3C", 5);
    frame[5] = code;
    char digits[8];
    snprintf(digits, sizeof digits, "%04d", length + 8);
    memcpy(frame + 6, digits, 4);
    memcpy(frame + 10, payload, (size_t)length);
    const uint16_t crc = crcArc(frame + 5, length + 5);
    frame[10 + length] = (uint8_t)(crc & 0xFF);
    frame[11 + length] = (uint8_t)(crc >> 8);
    return writeAll(fd, frame, length + 12);
}

static int openLine(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
        return -1;
    (void)ioctl(fd, TIOCEXCL);
    struct termios line;
    if (tcgetattr(fd, &line) == 0) {
        cfmakeraw(&line);
        line.c_cflag |= CLOCAL | CREAD | PARENB;
        line.c_cc[VMIN] = 1;
        line.c_cc[VTIME] = 0;
        cfsetispeed(&line, B9600);
        cfsetospeed(&line, B9600);
        if (tcsetattr(fd, TCSANOW, &line) != 0) {
            line.c_cflag &= ~PARENB; /* a pty has no parity */
            (void)tcsetattr(fd, TCSANOW, &line);
        }
    }
    (void)tcflush(fd, TCIOFLUSH);
    return fd;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: pty_floor DEVICE\n");
        return 2;
    }
    const int fd = openLine(argv[1]);
    if (fd < 0) {
        fprintf(stderr, "pty_floor: opening %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    printf("Serial interface set to %s \n", argv[1]);
    fflush(stdout);

    static uint8_t covered[MaxData + 8]; /* code, digits, data, CRC: what the CRC runs over */
    static uint8_t block[DesignationBytes + BlockBytes];
    int state = 0; /* 0..3 sync, 4 direction, 5 code, 6..9 digits, 10 data and CRC */
    int have = 0;
    int need = 0;
    const uint8_t sync[4] = {0xAA, 0x55, 0xAA, 0x55};
    for (;;) {
        struct pollfd readable = {fd, POLLIN, 0};
        if (poll(&readable, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        uint8_t b;
        const ssize_t n = read(fd, &b, 1);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return 1;
        if (n != 1)
            continue;
        const int64_t arrived = nowNs();
        if (state < 4) {
            state = b == sync[state] ? state + 1 : (b == sync[0] ? 1 : 0);
            continue;
        }
        if (state == 4) {
            state = b == 0x3E ? 5 : 0;
            have = 0;
            continue;
        }
        if (have < (int)sizeof covered)
            covered[have] = b;
        ++have;
        if (state < 10) {
            if (state > 5 && (b < '0' || b > '9')) {
                state = 0;
                continue;
            }
            if (++state == 10) {
                const int field = (covered[1] - '0') * 1000 + (covered[2] - '0') * 100 +
                                  (covered[3] - '0') * 10 + (covered[4] - '0');
                need = 5 + (field > 8 ? field - 8 : 0) + 2;
            }
            continue;
        }
        if (have < need)
            continue;
        state = 0;
        if (need > (int)sizeof covered || crcArc(covered, need) != 0)
            continue;
        const uint8_t ack = 0x2B;
        const uint8_t* data = covered + 5;
        int64_t due = arrived;
        switch (covered[0]) {
        case 'k':
        case 'w': {
            const uint8_t zero = 0;
            due += (int64_t)PauseBeforeAckMs * 1000000;
            sleepUntil(due);
            writeAll(fd, &ack, 1);
            sleepUntil(due + (int64_t)PauseAfterAckMs * 1000000);
            if (covered[0] == 'k')
                sendReply(fd, 'k', &zero, 1);
            else
                sendReply(fd, 'w', data, DesignationBytes);
            break;
        }
        case 'l':
            writeAll(fd, &ack, 1);
            memcpy(block, data, DesignationBytes);
            sleepUntil(due + (int64_t)PauseAfterAckMs * 1000000);
            sendReply(fd, 'l', block, (int)sizeof block);
            break;
        case 's':
            writeAll(fd, &ack, 1);
            sleepUntil(due + (int64_t)PauseAfterAckMs * 1000000);
            sendReply(fd, 's', data, DesignationBytes);
            break;
        default:
            break;
        }
    }
}
