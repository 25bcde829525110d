/*
 * vcd.h --
 *
 *	The waveform file (D2XXSIM_VCD): every listed channel's sixteen pins
 *	as 1-bit signals d<P>_dbus0..7 and d<P>_gpio0..7, P being the driver-list
 *	position, timescale 1 ns. Time only moves while the pins work (clock
 *	periods and short gaps around pin changes); the host's idle time is
 *	left out, which keeps files and decodes small.
 */
#ifndef D2XXSIM_VCD_H
#define D2XXSIM_VCD_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace d2xxemu {

class Vcd {
public:
    Vcd() = default;
    ~Vcd();
    Vcd(const Vcd &) = delete;
    Vcd &operator=(const Vcd &) = delete;

    /* Takes a file name and the present low and high pin levels of every
     * channel; writes the header and the values at time 0. False with
     * *error when the file cannot be written. */
    bool open(const std::string &path, const std::vector<uint16_t> &levels, std::string *error);
    /* Flushes and closes the file. */
    void close();
    bool active() const { return file_ != nullptr; }

    /* Takes picoseconds; moves the present time on. */
    void advance(double ps);
    /* Takes a channel position, its pin levels and a delay in picoseconds;
     * records the signals that changed, that long after the present time. */
    void pins(int position, uint8_t low, uint8_t high, double delayPs);
    /* Pushes what was written to the file. */
    void flush();

private:
    void writeHeader(const std::vector<uint16_t> &levels);
    static std::string code(size_t signal);

    std::FILE *file_ = nullptr;
    double nowPs_ = 0.0;
    uint64_t writtenNs_ = 0;
    std::vector<uint16_t> last_;
};

} // namespace d2xxemu

#endif
