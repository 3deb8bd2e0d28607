// Serial ports over termios: raw 8-bit lines with the rate, data bits, parity and stop bits
// of a port's format, exclusive use, and reads that end after a quiet gap on the line.
#pragma once

#include <cstddef>
#include <string>

namespace tarvik {

// The device path of a port name: a text starting with "/" as it is, "\\.\NAME" and any other
// name taken under /dev/.
std::string serial_device_path(const std::string& port);

// Opens and configures the device; data_bits 7 or 8, parity 'N', 'E' or 'O', stop_bits 1 or 2.
// The descriptor (close-on-exec), or -1 when it cannot be opened or configured (an unknown
// rate included).
int serial_open(const std::string& device, long baud, int data_bits, char parity, int stop_bits);

// Reads up to n bytes: returns once the line has been quiet for 50 ms after a byte, or after
// 50 ms plus 10 ms per requested byte in all, with what arrived (0 when nothing did). -1 on
// failure.
long serial_read(int fd, void* buffer, size_t n);

}  // namespace tarvik
