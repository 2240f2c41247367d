// command_help.cpp - the table of kelpo's subcommands with their help texts.
#include "commands.h"

namespace kelpo {

const Command kCommands[] = {
    {"list", "list the attached loggers",
     "usage: kelpo list\n"
     "\n"
     "Scans for loggers and lists them in the library's order with their list\n"
     "position, product ID, serial number and whether they are free or in use.\n"
     "\n"
     "example:\n"
     "  kelpo list\n",
     RunList},
    {"info", "show every readable setting of a logger",
     "usage: kelpo info [-d DEVICE]\n"
     "\n"
     "Shows the module's firmware version, clock, battery reading and status word,\n"
     "and for both ports the BaudSW value, operating mode, status words, the two\n"
     "bit-rate word pairs and the filter.\n"
     "\n"
     "  -d, --device DEVICE   list position (0, 1, ...) or serial number in hexadecimal\n"
     "                        (four or more digits, or with 0x); default: the first listed\n"
     "\n"
     "examples:\n"
     "  kelpo info\n"
     "  kelpo info -d 12345678\n",
     RunInfo},
    {"set", "change a setting of a logger",
     "usage: kelpo set [-d DEVICE] SETTING VALUE...\n"
     "\n"
     "settings:\n"
     "  led VALUE                      LED value, 0 to 255\n"
     "  clock now                      the logger's clock to the host's local time\n"
     "  clock YYYY-MM-DD HH:MM:SS      ... or to this date and time (1980 to 2043)\n"
     "  serial SERIAL                  serial number, hexadecimal; listed so after the\n"
     "                                 logger is plugged in again\n"
     "  qc-led VALUE                   QC LED flag, 0 to 255\n"
     "  mode PORT MODE1 MODE2          operating mode words of port 1 or 2\n"
     "  bitrate PORT WORD1 WORD2       bit-rate word pair of the port\n"
     "  filter PORT BYTE WORD1 WORD2   filter byte and filter words of the port\n"
     "Numbers are decimal, or hexadecimal with 0x. The meaning of the values is the\n"
     "logger's; they are passed on unchanged.\n"
     "\n"
     "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
     "\n"
     "examples:\n"
     "  kelpo set clock now\n"
     "  kelpo set bitrate 1 0x001C0003 0\n"
     "  kelpo set filter 2 1 0x102 3 + info\n",
     RunSet},
    {"reset", "restart a logger's module",
     "usage: kelpo reset [-d DEVICE]\n"
     "\n"
     "Sends the module reset command; the logger does not answer it.\n"
     "\n"
     "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
     "\n"
     "example:\n"
     "  kelpo reset -d 1\n",
     RunReset},
    {"dump", "show received frames as they arrive",
     "usage: kelpo dump [-d DEVICE] [-p PORT] [-n COUNT] [-t SECONDS] [-f ID:MASK]... [-L] [-o FILE]\n"
     "\n"
     "Shows the frames the logger receives, from both ports unless -p names one: the\n"
     "logger's time stamp (date, time, sub-second count), port, identifier, data\n"
     "length code and data. Runs until COUNT frames, SECONDS or Ctrl-C. On a terminal\n"
     "a status line on standard error shows frames per second per port; at the end\n"
     "standard error gets the count of frames per port.\n"
     "\n"
     "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
     "  -p, --port PORT       only port 1 or 2\n"
     "  -n, --count COUNT     stop after COUNT frames\n"
     "  -t, --time SECONDS    stop after SECONDS (fractions allowed)\n"
     "  -f, --filter ID:MASK  only frames whose identifier matches ID where MASK has\n"
     "                        bits set (hexadecimal); several filters: any may match\n"
     "  -L, --log             candump's log format, one line a frame, stamped with the\n"
     "                        host's clock: (1735000000.123456) can1 123#DEADBEEF\n"
     "  -o, --output FILE     write the log format to FILE (standard output then stays\n"
     "                        quiet unless -L is given too)\n"
     "Port 1 is can1 in the log, port 2 can2. Ctrl-C ends the dump (exit status 130).\n"
     "\n"
     "examples:\n"
     "  kelpo dump\n"
     "  kelpo dump -p 2 -n 10 -f 100:700\n"
     "  kelpo dump -t 60 -o session.log\n",
     RunDump},
    {"send", "send frames on a port",
     "usage: kelpo send [-d DEVICE] [-c COUNT] [-i MS] PORT FRAME...\n"
     "\n"
     "Queues the frames, in order, for the logger to send on port 1 or 2. Frames are\n"
     "written as cansend writes them:\n"
     "  123#DEADBEEF     standard identifier (up to 3 hex digits) and data bytes\n"
     "  1F334455#1122    extended identifier (4 to 8 hex digits)\n"
     "  123#R  123#R4    remote frame, with a data length code if not 0\n"
     "  123#  123#DE.AD  no data; dots between bytes are allowed\n"
     "\n"
     "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
     "  -c, --count COUNT     send the frames COUNT times (default 1)\n"
     "  -i, --interval MS     wait MS milliseconds between frames\n"
     "\n"
     "examples:\n"
     "  kelpo send 1 123#DEADBEEF\n"
     "  kelpo send -c 10 -i 100 2 1F334455#1122 123#R\n"
     "  kelpo --sim send 1 123#DEADBEEF + dump -p 2 -n 1\n",
     RunSend},
    {"gen", "send generated frames at a steady rate",
     "usage: kelpo gen [-d DEVICE] PORT [--rate N] [--count N] [--extended]\n"
     "\n"
     "Sends frames on port 1 or 2 at N frames a second, like cangen: identifiers\n"
     "counting up, the frame's number as 8 data bytes. At the end it reports the rate\n"
     "reached and how many frames found the transmit buffer full and had to wait.\n"
     "\n"
     "  -d, --device DEVICE   list position or serial number (see kelpo info --help)\n"
     "  -r, --rate N          frames a second (default 100; 0: as fast as the link takes)\n"
     "  -n, --count N         stop after N frames (default: until Ctrl-C)\n"
     "  -e, --extended        29-bit identifiers\n"
     "\n"
     "examples:\n"
     "  kelpo gen 1 --rate 1000 --count 5000\n"
     "  kelpo gen 2 --rate 0 --extended\n",
     RunGen},
    {"replay", "play a candump log back",
     "usage: kelpo replay [-d DEVICE] [-x] [-m INTERFACE=PORT]... FILE\n"
     "\n"
     "Sends the frames of a candump log (as kelpo dump -L writes it; - reads standard\n"
     "input) with the log's own timing. Interfaces can1 and can2 go to ports 1 and 2;\n"
     "other interface names take the free ports in the order they first appear.\n"
     "\n"
     "  -d, --device DEVICE      list position or serial number (see kelpo info --help)\n"
     "  -x, --fast               as fast as the link takes the frames\n"
     "  -m, --map INTERFACE=PORT send INTERFACE's frames on PORT; with --map only the\n"
     "                           interfaces named are replayed\n"
     "\n"
     "examples:\n"
     "  kelpo replay session.log\n"
     "  kelpo replay -x -m vcan0=2 capture.log\n",
     RunReplay},
    {"demo", "show the library at work, from scan to received frames",
     "usage: kelpo demo [-d DEVICE]\n"
     "\n"
     "Finds the logger, shows its settings, sends three frames on port 1 and receives\n"
     "them on port 2 together with the logger's other traffic, and says what happened.\n"
     "Made for the simulator build, whose two ports share one bus; with a real logger,\n"
     "connect its two ports to one terminated bus first.\n"
     "\n"
     "example:\n"
     "  kelpo --sim demo\n",
     RunDemo},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kelpo
