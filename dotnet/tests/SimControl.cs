// SimControl.cs - what the .NET tests call beside the assembly: the simulator build's control
// functions, the C probe that makes the same calls as the assembly from C, and helpers that
// build the logger's receive records.
using System;
using System.Runtime.InteropServices;
using NUnit.Framework;
using Quorix.Kelpo;

namespace Quorix.Kelpo.Tests
{
    internal static class Sim
    {
        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_Reset();

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_Plug(ushort productId, uint serialNumber);

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_Unplug(int id);

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_FailWrites(int id, uint count);

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_SetAnswer(int id, int mode, uint value);

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        private static extern int KELPOSIM_TakeReceived(int id, [Out] byte[] report, IntPtr arrivalNs);

        // Takes the oldest output report the logger received (1025 bytes); false when none waits.
        public static bool TakeReceived(int id, byte[] report) => KELPOSIM_TakeReceived(id, report, IntPtr.Zero) == 1;

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_StallWrites(int id, int stall);

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_SetWired(int id, int wired);

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_Receive(int id, byte port, byte[] records, uint count);

        [DllImport(Native.Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int KELPOSIM_TakeTransmitted(int id, byte port, [Out] byte[] records, uint maxCount);

        // A 24-byte receive record as the logger forwards it.
        public static byte[] RxRecord(uint idWord, uint lenWord, byte[] data, uint stampMinute, uint stampSecond)
        {
            var record = new byte[24];
            BitConverter.GetBytes(idWord).CopyTo(record, 0);
            BitConverter.GetBytes(lenWord).CopyTo(record, 4);
            Array.Copy(data, 0, record, 8, Math.Min(data.Length, 8));
            BitConverter.GetBytes(stampMinute).CopyTo(record, 16);
            BitConverter.GetBytes(stampSecond).CopyTo(record, 20);
            return record;
        }

        public static uint StampMinute(int year, int month, int day, int hour, int minute) =>
            (uint)(year << 20 | month << 16 | day << 11 | hour << 6 | minute);

        // True when the loaded library exports KELPO_WaitCANTxRoom (an extension newer than the rest).
        public static bool HasTxWait => Probe.Call("KELPO_WaitCANTxRoom", 8, 1, 0) != null;
    }

    internal static class Probe
    {
        [DllImport("kelpo_dotnet_probe", CallingConvention = CallingConvention.Cdecl)]
        private static extern int KelpoProbe_Call(string name, long[] arguments, [Out] long[] outputs);

        // The result and outputs of the export called from C, or null when the library lacks it.
        public static long[] Call(string name, params long[] arguments)
        {
            var padded = new long[16];
            arguments.CopyTo(padded, 0);
            var outputs = new long[1 + 2 * 255];
            int count = KelpoProbe_Call(name, padded, outputs);
            if (count < 0)
                return null;
            Array.Resize(ref outputs, count);
            return outputs;
        }
    }

    // The simulator emptied and one logger plugged in, scanned and opened through the exports.
    public abstract class SimFixture
    {
        protected const ushort Product = 0x0C42;
        protected const uint Serial = 0x00C0FFEE;
        protected int Device;

        [SetUp]
        public void PlugLogger()
        {
            Assert.AreEqual(0, Sim.KELPOSIM_Reset());
            Device = Sim.KELPOSIM_Plug(Product, Serial);
            Assert.That(Device, Is.GreaterThanOrEqualTo(0));
            Assert.AreEqual(0, Native.KELPO_ScanDevice());
        }

        [TearDown]
        public void CloseEverySlot()
        {
            for (ushort slot = 0; slot < Native.KELPO_MAX_SLOTS; slot++)
                Native.KELPO_CloseDevice(slot);
        }
    }
}
