// MarshalingTests.cs - every export called through the assembly's Native declarations and
// from C on the same virtual logger, with the same arguments: results and outputs must agree,
// and a command's request must reach the logger byte for byte the same.
using System;
using System.Collections.Generic;
using System.Linq;
using NUnit.Framework;

namespace Quorix.Kelpo.Tests
{
    [TestFixture]
    public class MarshalingTests : SimFixture
    {
        private static ushort slot;
        private static readonly byte[] txData = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
        private static readonly byte[] rxRecord = Sim.RxRecord(0xC0000123, 0x7F00000C, txData,
                                                              Sim.StampMinute(2031, 5, 17, 10, 20), 45u << 24 | 123456);
        private static int device;

        [SetUp]
        public void OpenWithDistinctSettings()
        {
            device = Device;
            Assert.That(Sim.KELPOSIM_Plug(0x0C41, 0x0BADCAFE), Is.GreaterThanOrEqualTo(0));
            Assert.AreEqual(0, Native.KELPO_ScanDevice());
            Assert.AreEqual(0, Native.KELPO_OpenDevice(out slot, Product, Serial));
            // Values whose halves and fields differ, so that a swapped or narrowed output shows.
            Assert.AreEqual(0, Native.KELPO_SetCANOPMode(slot, 2, 0x1234, 0xABCD));
            Assert.AreEqual(0, Native.KELPO_SetCANFilter(slot, 2, 0x5A, 0x11223344, 0x55667788));
            Assert.AreEqual(0, Native.KELPO_SetCANBaudSP(slot, 1, 0xCAFE0001, 0x0BEEF002));
            Assert.AreEqual(0, Native.KELPO_SetRTCTime(slot, 2031, 5, 17, 10, 20, 30));
            Reports();
        }

        private static long[] L(params long[] values) => values;

        // Each output report the logger received since the last call: its packet's first 32 bytes.
        private static long[] Reports()
        {
            var all = new List<long>();
            var report = new byte[1025];
            while (Sim.TakeReceived(device, report))
                all.AddRange(report.Take(33).Select(b => (long)b));
            return all.ToArray();
        }

        // A set command: its result, then a firmware read (which leaves after every earlier
        // request), then the requests the logger received.
        private static long[] SetThenRequests(int result)
        {
            Assert.AreEqual(0, Native.KELPO_GetFwVer(slot, out ushort version));
            return new long[] { result }.Concat(Reports()).ToArray();
        }

        private static long[] C(string name, params long[] arguments)
        {
            long[] outputs = Probe.Call(name, arguments);
            Assert.IsNotNull(outputs, "the probe does not know " + name);
            return outputs;
        }

        private static long[] CSet(string name, params long[] arguments) => SetThenRequests((int)C(name, arguments)[0]);

        // A frame sent on port 1 comes back on port 2 (the ports are wired): what the logger
        // received, without the time stamp it added.
        private static long[] Looped(int result)
        {
            if (result == 0)
                Assert.AreEqual(0, Native.KELPO_WaitCANRxMsg(slot, 2, 2000));
            return new long[] { result }.Concat(C("KELPO_GetCANRxMsg", slot, 2).Take(14)).ToArray();
        }

        private static void ClearThenInject()
        {
            Assert.AreEqual(0, Native.KELPO_ClearCANRxBuf(slot, 2));
            Inject();
        }

        private static void Inject()
        {
            Assert.AreEqual(0, Sim.KELPOSIM_Receive(device, 2, rxRecord, 1));
            Assert.AreEqual(0, Native.KELPO_WaitCANRxMsg(slot, 2, 2000));
        }

        public class Row
        {
            public string Name;
            public Func<long[]> CSharp, FromC;
            public Action Before;   // run before each of the two calls
            public bool Ticking;    // outputs may change between calls (the clock)
            public override string ToString() => Name;
        }

        private static Row R(string name, Func<long[]> csharp, Func<long[]> fromC, Action before = null) =>
            new Row { Name = name, CSharp = csharp, FromC = fromC, Before = before };

        public static IEnumerable<TestCaseData> Rows()
        {
            ushort w1, w2;
            uint d1, d2;
            byte b1, b2, b3, b4, b5;
            float f;
            var rows = new List<Row>
            {
                R("GetDllVersion", () => L(Native.KELPO_GetDllVersion()), () => C("KELPO_GetDllVersion")),
                R("ScanDevice", () => L(Native.KELPO_ScanDevice()), () => C("KELPO_ScanDevice")),
                R("ListDevice", () =>
                {
                    var products = new ushort[255];
                    var serials = new uint[255];
                    int n = Native.KELPO_ListDevice(products, serials);
                    return new long[] { n }.Concat(Enumerable.Range(0, n).SelectMany(i => L(products[i], serials[i]))).ToArray();
                }, () => C("KELPO_ListDevice")),
                R("OpenDevice, CloseDevice", () =>
                {
                    int open = Native.KELPO_OpenDevice(out ushort second, 0x0C41, 0x0BADCAFE);
                    return L(open, second, Native.KELPO_CloseDevice(second));
                }, () =>
                {
                    long[] open = C("KELPO_OpenDevice", 0x0C41, 0x0BADCAFE);
                    return L(open[0], open[1], C("KELPO_CloseDevice", open[1])[0]);
                }),
                R("OpenDevice unknown logger", () => L(Native.KELPO_OpenDevice(out w1, 0x0C41, 0x77)),
                  () => L(C("KELPO_OpenDevice", 0x0C41, 0x77)[0])),
                R("CloseDevice slot not open", () => L(Native.KELPO_CloseDevice(5)), () => C("KELPO_CloseDevice", 5)),
                R("GetFwVer", () => L(Native.KELPO_GetFwVer(slot, out w1), w1), () => C("KELPO_GetFwVer", slot)),
                R("GetFwVer slot 8", () => L(Native.KELPO_GetFwVer(8, out w1)), () => L(C("KELPO_GetFwVer", 8)[0])),
                new Row { Name = "GetRTCTime", Ticking = true,
                          CSharp = () => L(Native.KELPO_GetRTCTime(slot, out w1, out b1, out b2, out b3, out b4, out b5),
                                           w1, b1, b2, b3, b4, b5),
                          FromC = () => C("KELPO_GetRTCTime", slot) },
                R("GetRTCBattery", () => L(Native.KELPO_GetRTCBattery(slot, out f), BitConverter.ToUInt32(BitConverter.GetBytes(f), 0)),
                  () => C("KELPO_GetRTCBattery", slot)),
                R("GetModuleStatus", () => L(Native.KELPO_GetModuleStatus(slot, out d1), d1), () => C("KELPO_GetModuleStatus", slot)),
                R("SetLED", () => SetThenRequests(Native.KELPO_SetLED(slot, 0xA5)), () => CSet("KELPO_SetLED", slot, 0xA5)),
                R("SetRTCTime", () => SetThenRequests(Native.KELPO_SetRTCTime(slot, 2042, 11, 29, 23, 58, 57)),
                  () => CSet("KELPO_SetRTCTime", slot, 2042, 11, 29, 23, 58, 57)),
                R("SetSN", () => SetThenRequests(Native.KELPO_SetSN(slot, 0x89ABCDEF)), () => CSet("KELPO_SetSN", slot, 0x89ABCDEF)),
                R("SetQCLedFlag", () => SetThenRequests(Native.KELPO_SetQCLedFlag(slot, 0x3C)), () => CSet("KELPO_SetQCLedFlag", slot, 0x3C)),
                R("ResetModule", () => SetThenRequests(Native.KELPO_ResetModule(slot)), () => CSet("KELPO_ResetModule", slot)),
                R("GetCANBaudSW port 2", () => L(Native.KELPO_GetCANBaudSW(slot, 2, out b1), b1), () => C("KELPO_GetCANBaudSW", slot, 2)),
                R("GetCANBaudSW port 3", () => L(Native.KELPO_GetCANBaudSW(slot, 3, out b1)), () => L(C("KELPO_GetCANBaudSW", slot, 3)[0])),
                R("GetCANOPMode", () => L(Native.KELPO_GetCANOPMode(slot, 2, out w1, out w2), w1, w2), () => C("KELPO_GetCANOPMode", slot, 2)),
                R("GetCANStatus", () => L(Native.KELPO_GetCANStatus(slot, 1, out d1, out d2), d1, d2), () => C("KELPO_GetCANStatus", slot, 1)),
                R("GetCANUDefBaudSP", () => L(Native.KELPO_GetCANUDefBaudSP(slot, 2, out d1, out d2), d1, d2),
                  () => C("KELPO_GetCANUDefBaudSP", slot, 2)),
                R("GetCANBaudSP", () => L(Native.KELPO_GetCANBaudSP(slot, 1, out d1, out d2), d1, d2), () => C("KELPO_GetCANBaudSP", slot, 1)),
                R("GetCANFilter", () => L(Native.KELPO_GetCANFilter(slot, 2, out b1, out d1, out d2), b1, d1, d2),
                  () => C("KELPO_GetCANFilter", slot, 2)),
                R("SetCANOPMode", () => SetThenRequests(Native.KELPO_SetCANOPMode(slot, 1, 0xFEDC, 0x0102)),
                  () => CSet("KELPO_SetCANOPMode", slot, 1, 0xFEDC, 0x0102)),
                R("SetCANBaudSP", () => SetThenRequests(Native.KELPO_SetCANBaudSP(slot, 2, 0x01020304, 0xA0B0C0D0)),
                  () => CSet("KELPO_SetCANBaudSP", slot, 2, 0x01020304, 0xA0B0C0D0)),
                R("SetCANFilter", () => SetThenRequests(Native.KELPO_SetCANFilter(slot, 1, 0xC3, 0x10203040, 0x50607080)),
                  () => CSet("KELPO_SetCANFilter", slot, 1, 0xC3, 0x10203040, 0x50607080)),
                R("GetCANRxMsgCount", () => L(Native.KELPO_GetCANRxMsgCount(slot, 2, out d1), d1), () => C("KELPO_GetCANRxMsgCount", slot, 2),
                  ClearThenInject),
                R("GetCANRxMsg", () =>
                {
                    var data = new byte[8];
                    int result = Native.KELPO_GetCANRxMsg(slot, 2, out b1, out b2, out d1, out b3, out b4, data, out uint m, out uint s);
                    return L(result, b1, b2, d1, b3, b4).Concat(data.Select(b => (long)b)).Concat(L(m, s)).ToArray();
                }, () => C("KELPO_GetCANRxMsg", slot, 2), Inject),
                R("GetCANRxMsg empty", () => L(Native.KELPO_GetCANRxMsg(slot, 1, out b1, out b2, out d1, out b3, out b4, new byte[8],
                                                                        out d2, out uint s)),
                  () => L(C("KELPO_GetCANRxMsg", slot, 1)[0])),
                R("CANTimeToDateTime", () =>
                {
                    uint sub = Native.KELPO_CANTimeToDateTime(0x7EB5A51F, 0x2B0F4240 | 0x00ABCDEF, out w1, out b1, out b2,
                                                              out b3, out b4, out b5, out d1);
                    return L(sub, w1, b1, b2, b3, b4, b5, d1);
                }, () => C("KELPO_CANTimeToDateTime", 0x7EB5A51F, 0x2B0F4240 | 0x00ABCDEF)),
                R("ClearCANRxBuf", () => L(Native.KELPO_ClearCANRxBuf(slot, 2), Native.KELPO_GetCANRxMsgCount(slot, 2, out d1), d1),
                  () => L(C("KELPO_ClearCANRxBuf", slot, 2)[0], Native.KELPO_GetCANRxMsgCount(slot, 2, out d1), d1), Inject),
                R("ClearCANRxBuf port 0", () => L(Native.KELPO_ClearCANRxBuf(slot, 0)), () => C("KELPO_ClearCANRxBuf", slot, 0)),
                R("SetCANTxMsg extended", () => Looped(Native.KELPO_SetCANTxMsg(slot, 1, 1, 0x1F334455, 0, 5, txData)),
                  () => Looped((int)C("KELPO_SetCANTxMsg", new long[] { slot, 1, 1, 0x1F334455, 0, 5 }
                                                          .Concat(txData.Select(b => (long)b)).ToArray())[0])),
                R("SetCANTxMsg standard remote, length 12", () => Looped(Native.KELPO_SetCANTxMsg(slot, 1, 0, 0xFFFF, 1, 12, txData)),
                  () => Looped((int)C("KELPO_SetCANTxMsg", new long[] { slot, 1, 0, 0xFFFF, 1, 12 }
                                                          .Concat(txData.Select(b => (long)b)).ToArray())[0])),
                R("ClearCANTxBuf", () => L(Native.KELPO_ClearCANTxBuf(slot, 1)), () => C("KELPO_ClearCANTxBuf", slot, 1)),
                R("WaitCANRxMsg empty", () => L(Native.KELPO_WaitCANRxMsg(slot, 0, 0)), () => C("KELPO_WaitCANRxMsg", slot, 0, 0)),
                R("WaitCANRxMsg frame waiting", () => L(Native.KELPO_WaitCANRxMsg(slot, 2, 1000)),
                  () => C("KELPO_WaitCANRxMsg", slot, 2, 1000), Inject),
                R("WaitCANRxMsg port 3", () => L(Native.KELPO_WaitCANRxMsg(slot, 3, 0)), () => C("KELPO_WaitCANRxMsg", slot, 3, 0)),
                R("GetCANRxLostCount", () => L(Native.KELPO_GetCANRxLostCount(slot, 2, out d1), d1), () => C("KELPO_GetCANRxLostCount", slot, 2)),
            };
            foreach (int code in new[] { 0, 4, 0x42, 0x10003, 0x10100, 0x1010D, 12345 })
                rows.Add(R("GetResultText " + code.ToString("X"), () => L(Native.KELPO_GetResultText(code).ToInt64()),
                           () => C("KELPO_GetResultText", code)));
            return rows.Select(row => new TestCaseData(row).SetName(row.Name));
        }

        [TestCaseSource("Rows")]
        public void SameAsFromC(Row row)
        {
            // A ticking value is read from C before and after: the read between them matches one.
            long[] before = row.Ticking ? row.FromC() : null;
            row.Before?.Invoke();
            long[] fromCSharp = row.CSharp();
            row.Before?.Invoke();
            long[] fromC = row.FromC();
            if (before != null && before.SequenceEqual(fromCSharp))
                fromC = before;
            Assert.AreEqual(fromC, fromCSharp);
        }

        [Test]
        public void WaitCANTxRoomSameAsFromC()
        {
            if (!Sim.HasTxWait)
                Assert.Ignore("the library does not export KELPO_WaitCANTxRoom yet");
            foreach (byte port in new byte[] { 1, 3 })
                Assert.AreEqual(C("KELPO_WaitCANTxRoom", slot, port, 0), L(Native.KELPO_WaitCANTxRoom(slot, port, 0)));
            Assert.AreEqual(C("KELPO_WaitCANTxRoom", 8, 1, 0), L(Native.KELPO_WaitCANTxRoom(8, 1, 0)));
        }
    }
}
