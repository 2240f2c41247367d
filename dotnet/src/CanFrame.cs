// CanFrame.cs - a CAN frame as the assembly hands it to and from the logger, with the
// logger's time stamp of a received frame decoded.
using System;
using System.Text;

namespace Quorix.Kelpo
{
    /// <summary>
    /// A classic CAN frame: identifier (11 or 29 bits), extended and remote flags, up to 8 data
    /// bytes; for a received frame also the port it arrived on, the logger's aux byte, the data
    /// length code as received and the logger's time stamp. Instances do not change.
    /// </summary>
    public sealed class CanFrame
    {
        private readonly ulong data;  // byte i in bits 8i to 8i+7
        private readonly int dataLength;

        /// <summary>A frame to send.</summary>
        /// <param name="identifier">0 to 0x7FF, or to 0x1FFFFFFF for an extended frame.</param>
        /// <param name="data">0 to 8 bytes (null: none); copied. For a remote frame only its
        /// length matters: it is the data length code sent.</param>
        /// <param name="extended">A 29-bit identifier.</param>
        /// <param name="remote">A remote frame.</param>
        /// <exception cref="ArgumentOutOfRangeException">The identifier does not fit, or more than 8 data bytes.</exception>
        public CanFrame(uint identifier, byte[] data = null, bool extended = false, bool remote = false)
        {
            uint limit = extended ? 0x1FFFFFFFu : 0x7FFu;
            if (identifier > limit)
                throw new ArgumentOutOfRangeException(nameof(identifier), identifier,
                    string.Format("a{0} identifier is at most 0x{1:X}", extended ? "n extended" : " standard", limit));
            if (data != null && data.Length > 8)
                throw new ArgumentOutOfRangeException(nameof(data), data.Length, "a CAN frame carries at most 8 data bytes");
            dataLength = data == null ? 0 : data.Length;
            for (int i = 0; i < dataLength; i++)
                this.data |= (ulong)data[i] << (8 * i);
            Identifier = identifier;
            Extended = extended;
            Remote = remote;
            Length = (byte)dataLength;
        }

        internal CanFrame(byte port, byte aux, byte extended, uint identifier, byte remote, byte length, ulong data,
                          uint stampMinute, uint stampSecond)
        {
            this.data = data;
            dataLength = Math.Min((int)length, 8);
            Port = port;
            Aux = aux;
            Extended = extended != 0;
            Identifier = identifier;
            Remote = remote != 0;
            Length = length;
            StampMinute = stampMinute;
            StampSecond = stampSecond;
        }

        /// <summary>The identifier: 11 bits, or 29 for an extended frame.</summary>
        public uint Identifier { get; }

        /// <summary>A 29-bit identifier.</summary>
        public bool Extended { get; }

        /// <summary>A remote frame.</summary>
        public bool Remote { get; }

        /// <summary>The data length code: the number of data bytes of a frame to send; of a received
        /// frame the code as the logger received it (0 to 15; above 8 the frame still holds 8 bytes).</summary>
        public byte Length { get; }

        /// <summary>A copy of the data bytes (at most 8).</summary>
        public byte[] Data
        {
            get
            {
                var copy = new byte[dataLength];
                for (int i = 0; i < dataLength; i++)
                    copy[i] = (byte)(data >> (8 * i));
                return copy;
            }
        }

        /// <summary>The port a received frame arrived on (1 or 2); 0 for a frame made to send.</summary>
        public byte Port { get; }

        /// <summary>The logger's aux byte of a received frame.</summary>
        public byte Aux { get; }

        /// <summary>The logger's first time-stamp word, as received (year, month, day, hour, minute).</summary>
        public uint StampMinute { get; }

        /// <summary>The logger's second time-stamp word, as received (second, sub-second count).</summary>
        public uint StampSecond { get; }

        /// <summary>The logger's clock when it heard the frame, to the second, as the logger keeps it
        /// (no time zone: <see cref="DateTimeKind.Unspecified"/>); null when the stamp's fields form no
        /// calendar time (a frame made to send has none). <see cref="SubSecond"/> has the rest.</summary>
        public DateTime? Stamp
        {
            get
            {
                int year = (int)(StampMinute >> 20), month = (int)(StampMinute >> 16 & 0xF);
                int day = (int)(StampMinute >> 11 & 0x1F), hour = (int)(StampMinute >> 6 & 0x1F);
                int minute = (int)(StampMinute & 0x3F), second = (int)(StampSecond >> 24 & 0x3F);
                if (year < 1 || month < 1 || month > 12 || day < 1 || day > DateTime.DaysInMonth(year, month) ||
                    hour > 23 || minute > 59 || second > 59)
                    return null;
                return new DateTime(year, month, day, hour, minute, second, DateTimeKind.Unspecified);
            }
        }

        /// <summary>The sub-second count of the stamp (bits 0-23 of <see cref="StampSecond"/>), in the
        /// logger's unit (microseconds on the simulated logger).</summary>
        public uint SubSecond => StampSecond & 0xFFFFFF;

        /// <summary>As the C example prints a frame: <c>port 2  123  [4] DE AD BE EF</c>
        /// (without the port for a frame made to send; a remote frame shows "remote" in place of data).</summary>
        public override string ToString()
        {
            var text = new StringBuilder();
            if (Port != 0)
                text.Append("port ").Append(Port).Append("  ");
            text.Append(Identifier.ToString(Extended ? "X8" : "X3")).Append("  ");
            text.Append('[').Append(Length).Append(']');
            if (Remote)
                return text.Append(" remote").ToString();
            for (int i = 0; i < dataLength; i++)
                text.Append(' ').Append(((byte)(data >> (8 * i))).ToString("X2"));
            return text.ToString();
        }
    }
}
