// The unit serial number: its file and the keypad number entry.
#pragma once

#include <cstdint>
#include <string>

namespace quendral {

inline constexpr const char* kSerialFile = "/tervalon/serial.num";
inline constexpr uint64_t kSerialMin = 10000;
inline constexpr uint64_t kSerialMax = 99999;
inline constexpr int kSerialFileBytes = 8;   // u64, little-endian
inline constexpr int kEntryMaxDigits = 9;

inline constexpr bool serialNumberValid(uint64_t n) { return n >= kSerialMin && n <= kSerialMax; }

// The number in the first 8 bytes of an open serial-number file (0 when
// the read fails; a short file gives what its bytes hold).
uint64_t readSerialNumber(int fd);

uint64_t get_serial_number();
// Number entry on the text screen; hidden shows asterisks (passwords).
uint64_t getSerialNumValue(int hidden);
// The same entry, giving the digits as they were entered (leading zeros
// kept; "" when none was).
std::string getEnteredDigits(int hidden);
int check_serialnum_file();

}  // namespace quendral
