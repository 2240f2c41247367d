// Logger.cs - an open QUORIX KELPO logger as a .NET object: scan and open, the module and port
// settings as methods, and a Dispose that closes the slot only once no other call on it runs
// (sending and receiving are in LoggerFrames.cs).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;

namespace Quorix.Kelpo
{
    /// <summary>
    /// An open logger (one of the library's eight slots). Every failing call throws
    /// <see cref="KelpoException"/> with the library's result; a call on a disposed logger throws
    /// <see cref="ObjectDisposedException"/>.
    /// </summary>
    /// <remarks>
    /// <para>Threads: every member may be called from any thread. <see cref="Scan"/>, <see cref="Open(ushort, uint)"/>
    /// and <see cref="Dispose"/> take turns across the process. The settings methods (module and port
    /// settings, each one request with up to 2000 ms for the logger's answer) take turns per logger:
    /// two threads commanding one logger each get their own answer. <see cref="Send(byte, CanFrame, TimeSpan)"/>,
    /// <see cref="Receive"/>, <see cref="Pending"/>, <see cref="LostCount"/>, <see cref="ClearReceived"/> and <see cref="ClearTransmit"/> run alongside
    /// everything else, a settings command on the same logger included.</para>
    /// <para><see cref="Dispose"/> may be called while other threads use the logger: it lets calls
    /// that are running finish, wakes threads waiting in <see cref="Receive"/> or
    /// <see cref="Send(byte, CanFrame, TimeSpan)"/> (they throw <see cref="ObjectDisposedException"/>),
    /// then closes the slot. Frames still waiting in the slot's buffers are discarded. A call that
    /// throws (an extension the loaded library lacks throws <see cref="EntryPointNotFoundException"/>)
    /// does not hold Dispose up. Dispose every logger you open (<c>using</c>): a logger dropped
    /// undisposed keeps its slot until the garbage collector finalizes it, which closes the slot.</para>
    /// <para>Waits sleep in the library (<c>KELPO_WaitCANRxMsg</c>, <c>KELPO_WaitCANTxRoom</c>): a
    /// thread waiting to receive or to send costs no CPU.</para>
    /// </remarks>
    public sealed partial class Logger : IDisposable
    {
        /// <summary>How long <see cref="Send(byte, CanFrame)"/> waits for room in the transmit buffer.</summary>
        public static readonly TimeSpan DefaultSendTimeout = TimeSpan.FromSeconds(1);

        // Scan, list, open and the close (with the wait for its waiters to leave) take turns, so
        // that a closed slot is not opened again while a thread of its old Logger is still on
        // its way into a wait on it.
        private static readonly object turns = new object();
        private static volatile bool txWaitMissing;
        private static volatile bool stateMissing;

        private readonly object gate = new object();
        private int closing;  // 1 once Dispose has begun
        private int calls;    // threads inside a call other than a wait
        private int waits;    // threads inside KELPO_WaitCANRxMsg or KELPO_WaitCANTxRoom
        private int nextPort; // the port that Receive(0) tries first

        private Logger(ushort slot, LoggerId id)
        {
            Slot = slot;
            Id = id;
        }

        /// <summary>The library's slot index (0 to 7), for calls through <see cref="Native"/>.</summary>
        public ushort Slot { get; }

        /// <summary>The product ID and serial number the logger was opened with.</summary>
        public LoggerId Id { get; }

        /// <summary>Whether the logger is still there: <see cref="DeviceState.Gone"/> from the moment the
        /// library saw it go (unplugged, reset or powered off). A gone logger stays open until disposed:
        /// <see cref="Receive"/> still returns the frames received before it went, then throws
        /// <see cref="KelpoException"/> with code 0x1000C, as <see cref="Send(byte, CanFrame, TimeSpan)"/>
        /// and the settings methods do. When it comes back, dispose this one and open it again by its
        /// serial number. With a library that lacks <c>KELPO_GetDeviceState</c>: always
        /// <see cref="DeviceState.Present"/>.</summary>
        public DeviceState State
        {
            get
            {
                byte state = Native.KELPO_DEVICE_PRESENT;
                Call("reading the logger's state", slot => ReadState(slot, out state));
                return state == Native.KELPO_DEVICE_GONE ? DeviceState.Gone : DeviceState.Present;
            }
        }

        /// <summary>Finds the attached loggers and returns them, ordered by product ID, then serial
        /// number (loggers open in this process are listed too).</summary>
        /// <exception cref="KelpoException">The HID interfaces cannot be enumerated (code 4).</exception>
        public static IReadOnlyList<LoggerId> Scan()
        {
            var productIds = new ushort[255];
            var serialNumbers = new uint[255];
            int count;
            lock (turns)
            {
                KelpoException.Check("scanning for loggers", Native.KELPO_ScanDevice());
                count = Native.KELPO_ListDevice(productIds, serialNumbers);
            }
            var found = new List<LoggerId>(count);
            for (int i = 0; i < count; i++)
                found.Add(new LoggerId(productIds[i], serialNumbers[i]));
            return found;
        }

        /// <summary>Opens the listed logger with these IDs (list them first with <see cref="Scan"/>).</summary>
        /// <exception cref="KelpoException">0x10003: no listed logger has these IDs; 0x10002: it is open
        /// already; 0x10001: it cannot be opened (another program holds it, it was unplugged); 0x1000A:
        /// eight loggers are open.</exception>
        public static Logger Open(ushort productId, uint serialNumber)
        {
            lock (turns)
            {
                ushort slot;
                KelpoException.Check(string.Format("opening logger {0:X8}", serialNumber),
                                     Native.KELPO_OpenDevice(out slot, productId, serialNumber));
                return new Logger(slot, new LoggerId(productId, serialNumber));
            }
        }

        /// <summary>Opens a logger that <see cref="Scan"/> listed.</summary>
        public static Logger Open(LoggerId id) => Open(id.ProductId, id.SerialNumber);

        /// <summary>Closes the logger; see the remarks of <see cref="Logger"/>. Calling it again does nothing.</summary>
        public void Dispose()
        {
            if (Interlocked.Exchange(ref closing, 1) != 0)
                return;
            GC.SuppressFinalize(this);
            lock (turns)
            {
                lock (gate)
                    while (Volatile.Read(ref calls) != 0)
                        Monitor.Wait(gate);
                // Wakes every wait on the slot; one that starts after this finds the slot closed.
                int result = Native.KELPO_CloseDevice(Slot);
                lock (gate)
                    while (Volatile.Read(ref waits) != 0)
                        Monitor.Wait(gate);
                KelpoException.Check("closing the logger", result);
            }
        }

        /// <summary>Closes the slot of a logger that was never disposed. No thread can be inside a
        /// call on it then (each call uses the object after its native call returns), so nothing is
        /// waited for; at process exit the library's own unload closes open slots instead.</summary>
        ~Logger()
        {
            if (Interlocked.Exchange(ref closing, 1) != 0 || Environment.HasShutdownStarted)
                return;
            try
            {
                lock (turns)
                    Native.KELPO_CloseDevice(Slot);
            }
            catch (Exception)
            {
                // A finalizer must not throw; a library that cannot be called has no slot to close.
            }
        }

        // ---- Module settings ----

        /// <summary>The firmware version word.</summary>
        public ushort FirmwareVersion()
        {
            ushort version = 0;
            Command("reading the firmware version", slot => Native.KELPO_GetFwVer(slot, out version));
            return version;
        }

        /// <summary>The logger's clock (no time zone: the logger keeps whatever it was set to).</summary>
        /// <exception cref="FormatException">The logger's clock fields form no calendar time.</exception>
        public DateTime Clock()
        {
            ushort year = 0;
            byte month = 0, day = 0, hour = 0, minute = 0, second = 0;
            Command("reading the clock", slot => Native.KELPO_GetRTCTime(slot, out year, out month, out day, out hour,
                                                               out minute, out second));
            try
            {
                return new DateTime(year, month, day, hour, minute, second, DateTimeKind.Unspecified);
            }
            catch (ArgumentOutOfRangeException)
            {
                throw new FormatException(string.Format("the logger's clock reads {0:D4}-{1:D2}-{2:D2} {3:D2}:{4:D2}:{5:D2}",
                                                        year, month, day, hour, minute, second));
            }
        }

        /// <summary>Sets the clock to this time, to the second.</summary>
        /// <exception cref="ArgumentOutOfRangeException">A year outside 1980 to 2043, which the logger cannot keep.</exception>
        public void SetClock(DateTime time)
        {
            if (time.Year < 1980 || time.Year > 2043)
                throw new ArgumentOutOfRangeException(nameof(time), time, "the logger's clock runs from 1980 to 2043");
            Command("setting the clock", slot => Native.KELPO_SetRTCTime(slot, (ushort)time.Year, (byte)time.Month,
                                                               (byte)time.Day, (byte)time.Hour, (byte)time.Minute,
                                                               (byte)time.Second));
        }

        /// <summary>The backup battery reading (3.0 for the logger's count 300).</summary>
        public float Battery()
        {
            float battery = 0;
            Command("reading the battery", slot => Native.KELPO_GetRTCBattery(slot, out battery));
            return battery;
        }

        /// <summary>The module status word.</summary>
        public uint ModuleStatus()
        {
            uint status = 0;
            Command("reading the module status", slot => Native.KELPO_GetModuleStatus(slot, out status));
            return status;
        }

        /// <summary>Sets the LED value (passed to the logger unchanged).</summary>
        public void SetLed(byte led) => Command("setting the LED", slot => Native.KELPO_SetLED(slot, led));

        /// <summary>Sets the serial number. <see cref="Scan"/> lists the old one until the logger's
        /// interface drops out of a scan.</summary>
        public void SetSerialNumber(uint serialNumber) =>
            Command("setting the serial number", slot => Native.KELPO_SetSN(slot, serialNumber));

        /// <summary>Sets the QC LED flag (passed to the logger unchanged).</summary>
        public void SetQCLedFlag(byte flag) => Command("setting the QC LED flag", slot => Native.KELPO_SetQCLedFlag(slot, flag));

        /// <summary>Queues the module reset and returns at once, without an answer.</summary>
        public void Reset() => Command("resetting the module", slot => Native.KELPO_ResetModule(slot));

        // ---- CAN port settings: port 1 or 2, anything else gives RC_BAD_PORT ----

        /// <summary>The port's BaudSW value.</summary>
        public byte BaudSW(byte port)
        {
            byte value = 0;
            Command("reading the BaudSW value", slot => Native.KELPO_GetCANBaudSW(slot, port, out value));
            return value;
        }

        /// <summary>The port's operating mode words.</summary>
        public ModeWords OperatingMode(byte port)
        {
            ushort mode1 = 0, mode2 = 0;
            Command("reading the operating mode", slot => Native.KELPO_GetCANOPMode(slot, port, out mode1, out mode2));
            return new ModeWords(mode1, mode2);
        }

        /// <summary>The port's two status words.</summary>
        public WordPair Status(byte port)
        {
            uint first = 0, second = 0;
            Command("reading the port status", slot => Native.KELPO_GetCANStatus(slot, port, out first, out second));
            return new WordPair(first, second);
        }

        /// <summary>The port's user-defined bit-rate words.</summary>
        public WordPair UserBitRate(byte port)
        {
            uint first = 0, second = 0;
            Command("reading the user bit-rate words", slot => Native.KELPO_GetCANUDefBaudSP(slot, port, out first, out second));
            return new WordPair(first, second);
        }

        /// <summary>The port's bit-rate words in use.</summary>
        public WordPair BitRate(byte port)
        {
            uint first = 0, second = 0;
            Command("reading the bit-rate words", slot => Native.KELPO_GetCANBaudSP(slot, port, out first, out second));
            return new WordPair(first, second);
        }

        /// <summary>The port's filter.</summary>
        public CanFilter Filter(byte port)
        {
            byte filter = 0;
            uint word1 = 0, word2 = 0;
            Command("reading the filter", slot => Native.KELPO_GetCANFilter(slot, port, out filter, out word1, out word2));
            return new CanFilter(filter, word1, word2);
        }

        /// <summary>Sets the port's operating mode words.</summary>
        public void SetOperatingMode(byte port, ModeWords mode) =>
            Command("setting the operating mode", slot => Native.KELPO_SetCANOPMode(slot, port, mode.Mode1, mode.Mode2));

        /// <summary>Sets the port's bit-rate words.</summary>
        public void SetBitRate(byte port, WordPair words) =>
            Command("setting the bit-rate words", slot => Native.KELPO_SetCANBaudSP(slot, port, words.First, words.Second));

        /// <summary>Sets the port's filter.</summary>
        public void SetFilter(byte port, CanFilter filter) =>
            Command("setting the filter", slot => Native.KELPO_SetCANFilter(slot, port, filter.Filter, filter.Word1, filter.Word2));

        // ---- inside ----

        // A call other than a wait: counted, so that Dispose closes the slot only after it.
        // Interlocked operations are full fences: Dispose either sees the count or the call sees
        // the closing flag.
        private ushort Enter()
        {
            Interlocked.Increment(ref calls);
            if (Volatile.Read(ref closing) != 0)
            {
                Leave();
                throw new ObjectDisposedException(nameof(Logger));
            }
            return Slot;
        }

        private void Leave()
        {
            if (Interlocked.Decrement(ref calls) == 0 && Volatile.Read(ref closing) != 0)
                lock (gate)
                    Monitor.PulseAll(gate);
        }

        private void EnterWait()
        {
            Interlocked.Increment(ref waits);
            if (Volatile.Read(ref closing) != 0)
            {
                LeaveWait();
                throw new ObjectDisposedException(nameof(Logger));
            }
        }

        private void LeaveWait()
        {
            if (Interlocked.Decrement(ref waits) == 0 && Volatile.Read(ref closing) != 0)
                lock (gate)
                    Monitor.PulseAll(gate);
        }

        // One counted call: native gets the slot; the call is left however it ends (a P/Invoke
        // that throws, such as an extension the loaded library lacks, included), then a failure
        // result throws.
        private void Call(string what, Func<ushort, int> native)
        {
            int result;
            ushort slot = Enter();
            try
            {
                result = native(slot);
            }
            finally
            {
                Leave();
            }
            Throw(what, result);
        }

        // A settings command: a logger that has gone answers none, so its command fails at once
        // with the library's code for it rather than after the answer timeout.
        private void Command(string what, Func<ushort, int> native)
        {
            Call(what, slot =>
            {
                if (GoneNow(slot))
                    return Native.RC_LINK_BASE + Native.LINK_DEVICE_GONE;
                int result = native(slot);
                return result == Native.RC_TIMEOUT && GoneNow(slot) ? Native.RC_LINK_BASE + Native.LINK_DEVICE_GONE : result;
            });
        }

        private static int ReadState(ushort slot, out byte state)
        {
            state = Native.KELPO_DEVICE_PRESENT;
            if (stateMissing)
                return Native.RC_OK;
            try
            {
                return Native.KELPO_GetDeviceState(slot, out state);
            }
            catch (EntryPointNotFoundException)
            {
                stateMissing = true;  // an older library: it cannot tell, so the logger counts as present
                return Native.RC_OK;
            }
        }

        private static bool GoneNow(ushort slot) =>
            ReadState(slot, out byte state) == Native.RC_OK && state == Native.KELPO_DEVICE_GONE;

        // Throws for a failure; a wait that the close ended reports the disposal.
        private void Throw(string what, int result)
        {
            if (result == Native.RC_LINK_BASE + Native.LINK_NOT_OPEN && Volatile.Read(ref closing) != 0)
                throw new ObjectDisposedException(nameof(Logger));
            KelpoException.Check(what, result);
        }

        private const long Forever = long.MaxValue;

        private static long Deadline(TimeSpan timeout)
        {
            if (timeout == Timeout.InfiniteTimeSpan)
                return Forever;
            if (timeout < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException(nameof(timeout), timeout, "a timeout is zero or more, or infinite");
            double ticks = timeout.TotalSeconds * Stopwatch.Frequency;
            long now = Stopwatch.GetTimestamp();
            return ticks >= Forever - now ? Forever - 1 : now + (long)ticks;
        }

        // Milliseconds to the deadline, rounded up so that a wait does not end early; 0 once it has passed.
        private static uint Remaining(long deadline)
        {
            if (deadline == Forever)
                return Native.KELPO_WAIT_FOREVER;
            long left = deadline - Stopwatch.GetTimestamp();
            if (left <= 0)
                return 0;
            double ms = Math.Ceiling(left * 1000.0 / Stopwatch.Frequency);
            return ms >= Native.KELPO_WAIT_FOREVER ? Native.KELPO_WAIT_FOREVER - 1 : (uint)ms;
        }
    }
}
