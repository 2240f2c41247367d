// Settings.cs - the small value types the Logger class reads and lists: a listed logger's
// identity and the word groups of the CAN port settings.
namespace Quorix.Kelpo
{
    /// <summary>Whether an open logger is still there (<see cref="Logger.State"/>).</summary>
    public enum DeviceState
    {
        /// <summary>The logger has gone: unplugged, reset or powered off.</summary>
        Gone = Native.KELPO_DEVICE_GONE,
        /// <summary>The logger is there.</summary>
        Present = Native.KELPO_DEVICE_PRESENT,
    }

    /// <summary>A listed logger: its product ID (0x0C41, 0x0C42) and serial number.</summary>
    public struct LoggerId
    {
        /// <summary>The logger with these IDs.</summary>
        public LoggerId(ushort productId, uint serialNumber)
        {
            ProductId = productId;
            SerialNumber = serialNumber;
        }

        /// <summary>The USB product ID.</summary>
        public ushort ProductId { get; }

        /// <summary>The serial number read when the logger was first listed.</summary>
        public uint SerialNumber { get; }

        /// <summary>As the kelpo tool lists it: serial number, then product ID.</summary>
        public override string ToString() => string.Format("{0:X8} (product 0x{1:X4})", SerialNumber, ProductId);
    }

    /// <summary>Two 32-bit words of a port setting (status, bit-rate words).</summary>
    public struct WordPair
    {
        /// <summary>The pair of these words.</summary>
        public WordPair(uint first, uint second)
        {
            First = first;
            Second = second;
        }

        /// <summary>The first word.</summary>
        public uint First { get; }

        /// <summary>The second word.</summary>
        public uint Second { get; }
    }

    /// <summary>A port's operating mode: two 16-bit mode words.</summary>
    public struct ModeWords
    {
        /// <summary>These mode words.</summary>
        public ModeWords(ushort mode1, ushort mode2)
        {
            Mode1 = mode1;
            Mode2 = mode2;
        }

        /// <summary>The first mode word.</summary>
        public ushort Mode1 { get; }

        /// <summary>The second mode word.</summary>
        public ushort Mode2 { get; }
    }

    /// <summary>A port's filter: the filter byte and two filter words.</summary>
    public struct CanFilter
    {
        /// <summary>This filter.</summary>
        public CanFilter(byte filter, uint word1, uint word2)
        {
            Filter = filter;
            Word1 = word1;
            Word2 = word2;
        }

        /// <summary>The filter byte.</summary>
        public byte Filter { get; }

        /// <summary>The first filter word.</summary>
        public uint Word1 { get; }

        /// <summary>The second filter word.</summary>
        public uint Word2 { get; }
    }
}
