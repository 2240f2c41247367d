// Native.cs - the P/Invoke declarations of every function the QUORIX KELPO library exports,
// with the types of include/quorix_kelpo.h, for programs that want the C interface as it is.
using System;
using System.Runtime.InteropServices;

namespace Quorix.Kelpo
{
    /// <summary>
    /// The library's exported functions, declared exactly as <c>quorix_kelpo.h</c> declares them:
    /// C calling convention (cdecl), <c>uint8_t</c> as <see cref="byte"/>, <c>uint16_t</c> as
    /// <see cref="ushort"/>, <c>uint32_t</c> as <see cref="uint"/>, <c>int32_t</c> as <see cref="int"/>,
    /// output pointers as <c>out</c> parameters, data arrays as <see cref="byte"/> arrays.
    /// </summary>
    /// <remarks>
    /// <para>The library is named <c>QUORIX_KELPO</c>: <c>QUORIX_KELPO.dll</c> on Windows; under Mono
    /// on Linux, <c>Quorix.Kelpo.dll.config</c> beside the assembly maps it to
    /// <c>libQUORIX_KELPO.so.1</c>. To run against the simulator build, map the name to the
    /// simulator's file instead (see the README of the assembly).</para>
    /// <para>Results and thread rules are the header's: every function may be called from any
    /// thread; scan, list, open and close take turns across the process; the settings commands
    /// take turns per slot; the receive and transmit functions and the extensions run alongside
    /// everything else; a slot is closed only while no other call on it runs, except
    /// <see cref="KELPO_WaitCANRxMsg"/> and <see cref="KELPO_WaitCANTxRoom"/>, which the close
    /// wakes. A failing function writes none of its outputs.</para>
    /// <para>The extensions (<see cref="KELPO_WaitCANRxMsg"/>, <see cref="KELPO_GetCANRxLostCount"/>,
    /// <see cref="KELPO_GetResultText"/>, <see cref="KELPO_WaitCANTxRoom"/>, <see cref="KELPO_GetDeviceState"/>,
    /// <see cref="KELPO_GetCANTxLostCount"/>, <see cref="KELPO_GetReadCounts"/>) are beside the 1.0
    /// export table: calling one that the loaded library lacks throws
    /// <see cref="EntryPointNotFoundException"/>.</para>
    /// </remarks>
    public static class Native
    {
        /// <summary>The library's name as P/Invoke looks it up.</summary>
        public const string Library = "QUORIX_KELPO";

        /// <summary>Success.</summary>
        public const int RC_OK = 0;
        /// <summary>Added to a link code: <c>RC_LINK_BASE + LINK_NOT_OPEN</c> and so on.</summary>
        public const int RC_LINK_BASE = 0x10000;
        /// <summary>No answer from the logger within 2000 ms.</summary>
        public const int RC_TIMEOUT = 0x10100;
        /// <summary>Port neither 1 nor 2.</summary>
        public const int RC_BAD_PORT = 0x1010A;
        /// <summary>No whole received frame waiting (or the wait's time passed).</summary>
        public const int RC_RX_EMPTY = 0x1010B;
        /// <summary>The port's transmit buffer is full (or the wait for room timed out).</summary>
        public const int RC_TX_FULL = 0x1010D;
        /// <summary>Slot index 8 or more; also: the logger cannot be opened.</summary>
        public const int LINK_BAD_SLOT = 1;
        /// <summary>The logger is already open in a slot.</summary>
        public const int LINK_IN_USE = 2;
        /// <summary>No listed logger with these IDs, or no free slot.</summary>
        public const int LINK_NO_DEVICE = 3;
        /// <summary>The HID interfaces cannot be enumerated (returned bare by <see cref="KELPO_ScanDevice"/>).</summary>
        public const int LINK_ENUM_FAILED = 4;
        /// <summary>The slot's last report write failed.</summary>
        public const int LINK_WRITE_FAILED = 6;
        /// <summary>The slot's output queue holds 8 reports.</summary>
        public const int LINK_QUEUE_FULL = 7;
        /// <summary>Eight slots are already open.</summary>
        public const int LINK_TOO_MANY = 10;
        /// <summary>The slot is not open.</summary>
        public const int LINK_NOT_OPEN = 11;
        /// <summary>The slot's logger has gone (unplugged, reset or powered off); see <see cref="KELPO_GetDeviceState"/>.</summary>
        public const int LINK_DEVICE_GONE = 12;
        /// <summary>What <see cref="KELPO_GetDeviceState"/> says of a logger that has gone.</summary>
        public const byte KELPO_DEVICE_GONE = 0;
        /// <summary>What <see cref="KELPO_GetDeviceState"/> says of a logger that is there.</summary>
        public const byte KELPO_DEVICE_PRESENT = 1;
        /// <summary>The number of slots.</summary>
        public const int KELPO_MAX_SLOTS = 8;
        /// <summary>What <see cref="KELPO_GetDllVersion"/> returns.</summary>
        public const int KELPO_DLL_VERSION = 1000100;
        /// <summary>A wait's timeout meaning no limit.</summary>
        public const uint KELPO_WAIT_FOREVER = 0xFFFFFFFFu;

        private const CallingConvention Cdecl = CallingConvention.Cdecl;

        // ---- Discovery and link (ordinals 1-4) ----

        /// <summary>[1] Finds the attached loggers and rebuilds the device list. Returns 0, or 4
        /// (without offset) when the HID interfaces cannot be enumerated.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_ScanDevice();

        /// <summary>[2] Copies the listed loggers into the arrays and returns how many; both arrays
        /// need room for every listed logger: pass 255 entries each.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern byte KELPO_ListDevice([Out] ushort[] productIds, [Out] uint[] serialNumbers);

        /// <summary>[3] Opens the listed logger with these IDs in the lowest free slot.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_OpenDevice(out ushort slotIndex, ushort productId, uint serialNumber);

        /// <summary>[4] Stops the slot's threads and closes the logger.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_CloseDevice(ushort slotIndex);

        // ---- Module settings (ordinals 11-14, 41-44, 100): one request, up to 2000 ms for the answer ----

        /// <summary>[11] Firmware version word.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetFwVer(ushort slotIndex, out ushort firmwareVersion);

        /// <summary>[12] The logger's clock, as the logger reports it.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetRTCTime(ushort slotIndex, out ushort year, out byte month, out byte day,
                                                  out byte hour, out byte minute, out byte second);

        /// <summary>[13] Backup battery reading (the logger's count times 0.01).</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetRTCBattery(ushort slotIndex, out float battery);

        /// <summary>[14] Module status word.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetModuleStatus(ushort slotIndex, out uint status);

        /// <summary>[41] Sets the LED value.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetLED(ushort slotIndex, byte led);

        /// <summary>[42] Sets the clock; out-of-range fields are replaced (year 1980, month and day 1,
        /// hour, minute, second 0).</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetRTCTime(ushort slotIndex, ushort year, byte month, byte day,
                                                  byte hour, byte minute, byte second);

        /// <summary>[43] Sets the logger's serial number.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetSN(ushort slotIndex, uint serialNumber);

        /// <summary>[44] Sets the QC LED flag.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetQCLedFlag(ushort slotIndex, byte flag);

        /// <summary>[100] Queues the module reset command and returns at once.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_ResetModule(ushort slotIndex);

        // ---- CAN port settings (ordinals 21-26, 51-53): port 1 or 2 after the slot ----

        /// <summary>[21] BaudSW value of the port.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANBaudSW(ushort slotIndex, byte port, out byte baudSW);

        /// <summary>[22] Operating mode words.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANOPMode(ushort slotIndex, byte port, out ushort mode1, out ushort mode2);

        /// <summary>[23] The port's two status words.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANStatus(ushort slotIndex, byte port, out uint status1, out uint status2);

        /// <summary>[24] User-defined bit-rate word pair.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANUDefBaudSP(ushort slotIndex, byte port, out uint word1, out uint word2);

        /// <summary>[25] Bit-rate word pair in use.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANBaudSP(ushort slotIndex, byte port, out uint word1, out uint word2);

        /// <summary>[26] Filter byte and filter words.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANFilter(ushort slotIndex, byte port, out byte filter, out uint word1,
                                                    out uint word2);

        /// <summary>[51] Sets the operating mode words.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetCANOPMode(ushort slotIndex, byte port, ushort mode1, ushort mode2);

        /// <summary>[52] Sets the bit-rate word pair.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetCANBaudSP(ushort slotIndex, byte port, uint word1, uint word2);

        /// <summary>[53] Sets the filter byte and words.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetCANFilter(ushort slotIndex, byte port, byte filter, uint word1, uint word2);

        // ---- CAN receive (ordinals 31-32, 72, 101) ----

        /// <summary>[31] Number of whole received frames waiting on the port.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANRxMsgCount(ushort slotIndex, byte port, out uint count);

        /// <summary>[32] Takes the oldest received frame of the port; <paramref name="data"/> must hold
        /// 8 bytes (the first min(length, 8) are written). Returns <see cref="RC_RX_EMPTY"/> when none
        /// waits.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANRxMsg(ushort slotIndex, byte port, out byte aux, out byte extended,
                                                   out uint identifier, out byte remote, out byte length,
                                                   [Out] byte[] data, out uint stampMinute, out uint stampSecond);

        // KELPO_GetCANRxMsg with the 8 data bytes as one little-endian 64-bit word: the same
        // call without an array to pin, for Logger.Receive.
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true, EntryPoint = "KELPO_GetCANRxMsg")]
        internal static extern int GetCANRxMsgPacked(ushort slotIndex, byte port, out byte aux, out byte extended,
                                                     out uint identifier, out byte remote, out byte length,
                                                     out ulong data, out uint stampMinute, out uint stampSecond);

        /// <summary>[72] Decodes a time stamp; returns the sub-second count.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern uint KELPO_CANTimeToDateTime(uint stampMinute, uint stampSecond, out ushort year,
                                                          out byte month, out byte day, out byte hour, out byte minute,
                                                          out byte second, out uint subSecond);

        /// <summary>[101] Discards the received frames waiting on the port.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_ClearCANRxBuf(ushort slotIndex, byte port);

        // ---- CAN transmit (ordinals 61, 102) ----

        /// <summary>[61] Queues one frame and returns at once; <paramref name="data"/> is read for
        /// <paramref name="length"/> bytes (8 at most). <see cref="RC_TX_FULL"/> when 127 frames wait.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_SetCANTxMsg(ushort slotIndex, byte port, byte extended, uint identifier,
                                                   byte remote, byte length, [In] byte[] data);

        /// <summary>[102] Discards the frames of the port that wait to be sent.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_ClearCANTxBuf(ushort slotIndex, byte port);

        // ---- Utilities ----

        /// <summary>[71] The library's version, 1000100.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetDllVersion();

        // ---- Extensions, exported by name ----

        /// <summary>[120] Waits until a whole received frame waits on the port (1, 2, or 0 for either),
        /// at most <paramref name="timeoutMs"/> ms (0: no wait; <see cref="KELPO_WAIT_FOREVER"/>: no
        /// limit). <see cref="RC_RX_EMPTY"/> when the time passes; the slot's close wakes it with
        /// <c>RC_LINK_BASE + LINK_NOT_OPEN</c>.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_WaitCANRxMsg(ushort slotIndex, byte port, uint timeoutMs);

        /// <summary>[121] Frames of the port dropped since the open because its receive buffer was full.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANRxLostCount(ushort slotIndex, byte port, out uint lostCount);

        /// <summary>[122] A short English text for a result: static storage, never freed, so it is
        /// declared as a pointer (read it with <see cref="Marshal.PtrToStringAnsi(IntPtr)"/>, or use
        /// <see cref="KelpoException.TextOf"/>).</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern IntPtr KELPO_GetResultText(int result);

        /// <summary>[123] Waits until the port's transmit buffer has room for one frame, at most
        /// <paramref name="timeoutMs"/> ms: <see cref="RC_OK"/> when it has, <see cref="RC_TX_FULL"/>
        /// when the time passes first; the slot's close wakes it with
        /// <c>RC_LINK_BASE + LINK_NOT_OPEN</c>.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_WaitCANTxRoom(ushort slotIndex, byte port, uint timeoutMs);

        /// <summary>[124] Whether the slot's logger is still there: <paramref name="state"/>
        /// <see cref="KELPO_DEVICE_PRESENT"/> while it is, <see cref="KELPO_DEVICE_GONE"/> from the moment
        /// the library saw it go (unplugged, reset or powered off) until the slot is closed.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetDeviceState(ushort slotIndex, out byte state);

        /// <summary>[125] Frames of the port that <see cref="KELPO_SetCANTxMsg"/> accepted and that were
        /// lost since the open: those of a report whose write failed, and those still waiting when the
        /// logger went. Wraps at 2^32.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetCANTxLostCount(ushort slotIndex, byte port, out uint lostCount);

        /// <summary>[126] What the slot's reader met since the open: the input reports that came whole,
        /// and the reads that failed or came short (counted, never parsed). Both wrap at 2^32.</summary>
        [DllImport(Library, CallingConvention = Cdecl, ExactSpelling = true)]
        public static extern int KELPO_GetReadCounts(ushort slotIndex, out uint reports, out uint failedReads);
    }
}
