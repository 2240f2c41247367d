// LoggerTests.cs - the Logger, CanFrame and KelpoException layer against the simulator build:
// scan and open, Dispose, the settings, receiving and sending with their waits, failures.
using System;
using System.Diagnostics;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using NUnit.Framework;

namespace Quorix.Kelpo.Tests
{
    [TestFixture]
    public class LoggerTests : SimFixture
    {
        private static readonly byte[] eight = { 1, 2, 3, 4, 5, 6, 7, 8 };

        private void Inject(byte port, uint idWord, uint lenWord, uint stampMinute = 0, uint stampSecond = 0) =>
            Assert.AreEqual(0, Sim.KELPOSIM_Receive(Device, port, Sim.RxRecord(idWord, lenWord, eight, stampMinute, stampSecond), 1));

        [Test]
        public void ScanListsEveryLoggerByProductThenSerial()
        {
            Sim.KELPOSIM_Plug(0x0C41, 0x00000002);
            Sim.KELPOSIM_Plug(0x0C42, 0x00000001);
            var found = Logger.Scan().Select(id => id.ToString()).ToArray();
            Assert.AreEqual(new[] { "00000002 (product 0x0C41)", "00000001 (product 0x0C42)", "00C0FFEE (product 0x0C42)" }, found);
        }

        [Test]
        public void DisposeFreesTheSlotAndEndsTheObject()
        {
            Logger logger = Logger.Open(Product, Serial);
            Assert.AreEqual(0, logger.Slot);
            logger.Dispose();
            logger.Dispose();
            Assert.Throws<ObjectDisposedException>(() => logger.FirmwareVersion());
            Assert.Throws<ObjectDisposedException>(() => logger.Receive(1, TimeSpan.Zero));
            Assert.Throws<ObjectDisposedException>(() => logger.Send(1, new CanFrame(1)));
            Assert.AreEqual(Native.RC_LINK_BASE + Native.LINK_NOT_OPEN, Native.KELPO_GetFwVer(0, out ushort unused));
            using (Logger again = Logger.Open(Scanned()))
                Assert.AreEqual(0, again.Slot);
        }

        private LoggerId Scanned() => Logger.Scan().Single();

        // A call of an extension the loaded library lacks throws EntryPointNotFoundException from
        // inside the call; Dispose must still return and free the slot. Run as its own process
        // against a copy of the simulator build without KELPO_GetCANRxLostCount.
        [Test]
        public void DisposeReturnsAfterACallOfAMissingExtensionThrew()
        {
            var start = new ProcessStartInfo("mono", BuildPaths.MissingExport)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            using (Process child = Process.Start(start))
            {
                var output = child.StandardOutput.ReadToEndAsync();
                var errors = child.StandardError.ReadToEndAsync();
                if (!child.WaitForExit(30000))
                {
                    child.Kill();
                    Assert.Fail("the program against the older library did not end: " + output.Result);
                }
                string said = output.Result + errors.Result;
                Assert.AreEqual(0, child.ExitCode, said);
                StringAssert.Contains("LostCount threw EntryPointNotFoundException\nfirmware 0103\ndisposed\n" +
                                      "opened again in slot 0\n", said.Replace("\r", ""));
            }
        }

        // Opens a logger and drops it, on a thread of its own so that no stack keeps it.
        private static void OpenAndForget(LoggerId id)
        {
            var opener = new Thread(() => Logger.Open(id));
            opener.Start();
            opener.Join();
        }

        [Test]
        public void AForgottenLoggerIsClosedByItsFinalizer()
        {
            OpenAndForget(Scanned());
            Assert.AreEqual(Native.RC_LINK_BASE + Native.LINK_IN_USE, Native.KELPO_OpenDevice(out ushort slot, Product, Serial));
            for (int round = 0; round < 20; round++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                if (Native.KELPO_OpenDevice(out slot, Product, Serial) == Native.RC_OK)
                {
                    Assert.AreEqual(0, slot);
                    return;
                }
                Thread.Sleep(50);
            }
            Assert.Fail("the slot of the dropped logger is still open after 20 collections");
        }

        [Test]
        public void FailuresCarryTheResultAndTheLibrarysText()
        {
            using (Logger logger = Logger.Open(Product, Serial))
            {
                var cases = new Tuple<TestDelegate, int>[]
                {
                    Tuple.Create<TestDelegate, int>(() => Logger.Open(Product, 0x1234), 0x10003),
                    Tuple.Create<TestDelegate, int>(() => Logger.Open(Product, Serial), 0x10002),
                    Tuple.Create<TestDelegate, int>(() => logger.BaudSW(3), Native.RC_BAD_PORT),
                    Tuple.Create<TestDelegate, int>(() => logger.Receive(3, TimeSpan.Zero), Native.RC_BAD_PORT),
                    Tuple.Create<TestDelegate, int>(() => logger.Send(0, new CanFrame(1)), Native.RC_BAD_PORT),
                    Tuple.Create<TestDelegate, int>(() => { Sim.KELPOSIM_SetAnswer(Device, 1, 0x42); logger.FirmwareVersion(); }, 0x42),
                };
                foreach (var c in cases)
                {
                    var failure = Assert.Throws<KelpoException>(c.Item1);
                    string text = Marshal.PtrToStringAnsi(Native.KELPO_GetResultText(c.Item2));
                    Assert.AreEqual(c.Item2, failure.Code);
                    Assert.AreEqual(text, failure.Text);
                    StringAssert.EndsWith(": " + text + ", 0x" + c.Item2.ToString("X"), failure.Message);
                }
            }
        }

        [Test]
        public void SettingsReadAndWriteThroughTheLogger()
        {
            using (Logger logger = Logger.Open(Product, Serial))
            {
                Assert.AreEqual(0x0103, logger.FirmwareVersion());
                Assert.AreEqual(3.0f, logger.Battery(), 1e-6);
                Assert.AreEqual(0u, logger.ModuleStatus());
                Assert.AreEqual(5, logger.BaudSW(2));
                Assert.AreEqual(new WordPair(125000, 875), logger.UserBitRate(1));
                Assert.AreEqual(new WordPair(0, 0), logger.Status(1));
                var time = new DateTime(2042, 12, 31, 23, 59, 58);
                logger.SetClock(time);
                Assert.That(logger.Clock(), Is.InRange(time, time.AddSeconds(2)));
                logger.SetFilter(2, new CanFilter(7, 0x102, 0x7FF));
                Assert.AreEqual(new CanFilter(7, 0x102, 0x7FF), logger.Filter(2));
                logger.SetOperatingMode(1, new ModeWords(2, 0x8001));
                Assert.AreEqual(new ModeWords(2, 0x8001), logger.OperatingMode(1));
                logger.SetBitRate(2, new WordPair(1000000, 750));
                Assert.AreEqual(new WordPair(1000000, 750), logger.BitRate(2));
                logger.SetLed(1);
                logger.SetQCLedFlag(1);
                logger.SetSerialNumber(0xABCDEF01);
                logger.Reset();
                Assert.AreEqual(new WordPair(250000, 875), logger.BitRate(2), "the reset restores the bit rate");
                Assert.Throws<ArgumentOutOfRangeException>(() => logger.SetClock(new DateTime(2044, 1, 1)));
            }
        }

        [Test]
        public void ReceivedFramesAreDecoded()
        {
            using (Logger logger = Logger.Open(Product, Serial))
            {
                Assert.IsNull(logger.Receive(0, TimeSpan.Zero));
                Inject(2, 0x80000000 | 0x1F334455, 0x5A000003, Sim.StampMinute(2031, 2, 28, 13, 14), 15u << 24 | 999999);
                Inject(1, 0x40000123, 0x0000000C);
                Inject(1, 0x7FF, 0x00000000, Sim.StampMinute(2031, 2, 30, 0, 0));
                CanFrame extended = logger.Receive(0, TimeSpan.FromSeconds(2));
                CanFrame remote = logger.Receive(0, TimeSpan.FromSeconds(2));
                CanFrame empty = logger.Receive(1, TimeSpan.FromSeconds(2));
                if (extended.Port == 1)  // Receive(0) takes turns between the ports
                {
                    CanFrame first = extended;
                    extended = remote;
                    remote = first;
                }
                Assert.AreEqual(new object[] { (byte)2, 0x1F334455u, true, false, (byte)3, (byte)0x5A, new byte[] { 1, 2, 3 } },
                                new object[] { extended.Port, extended.Identifier, extended.Extended, extended.Remote,
                                               extended.Length, extended.Aux, extended.Data });
                Assert.AreEqual(new DateTime(2031, 2, 28, 13, 14, 15), extended.Stamp);
                Assert.AreEqual(999999u, extended.SubSecond);
                Assert.AreEqual("port 2  1F334455  [3] 01 02 03", extended.ToString());
                Assert.AreEqual(new object[] { (byte)1, 0x123u, false, true, (byte)12, 8 },
                                new object[] { remote.Port, remote.Identifier, remote.Extended, remote.Remote, remote.Length,
                                               remote.Data.Length });
                Assert.AreEqual("port 1  123  [12] remote", remote.ToString());
                Assert.AreEqual(0, empty.Data.Length);
                Assert.IsNull(empty.Stamp, "30 February is no calendar time");
                Assert.IsNull(logger.Receive(1, TimeSpan.Zero));
            }
        }

        [Test]
        public void FramesToSendAreChecked()
        {
            Assert.Throws<ArgumentOutOfRangeException>(() => new CanFrame(0x800));
            Assert.Throws<ArgumentOutOfRangeException>(() => new CanFrame(0x20000000, null, extended: true));
            Assert.Throws<ArgumentOutOfRangeException>(() => new CanFrame(1, new byte[9]));
            Assert.AreEqual("1FFFFFFF  [0]", new CanFrame(0x1FFFFFFF, null, extended: true).ToString());
            var data = new byte[] { 0xDE, 0xAD };
            var frame = new CanFrame(0x7FF, data);
            data[0] = 0;
            Assert.AreEqual("7FF  [2] DE AD", frame.ToString(), "the frame keeps a copy of its data");
        }

        [Test]
        public void ReceiveWakesOnAFrameAndTimesOutWithoutCpu()
        {
            using (Logger logger = Logger.Open(Product, Serial))
            {
                CanFrame woken = null;
                var receiver = new Thread(() => woken = logger.Receive(2, TimeSpan.FromSeconds(10)));
                receiver.Start();
                Thread.Sleep(100);  // the receiver waits in the library by then
                Inject(2, 0x321, 1);
                Assert.IsTrue(receiver.Join(TimeSpan.FromSeconds(5)), "Receive did not wake on the frame");
                Assert.AreEqual(0x321u, woken.Identifier);

                var cpu = Process.GetCurrentProcess().TotalProcessorTime;
                var clock = Stopwatch.StartNew();
                Assert.IsNull(logger.Receive(1, TimeSpan.FromMilliseconds(700)));
                Assert.That(clock.Elapsed, Is.GreaterThanOrEqualTo(TimeSpan.FromMilliseconds(700)));
                cpu = Process.GetCurrentProcess().TotalProcessorTime - cpu;
                Assert.That(cpu, Is.LessThan(TimeSpan.FromMilliseconds(100)), "the process was busy while Receive waited");
            }
        }

        [Test]
        public void DisposeWakesAThreadWaitingToReceive()
        {
            Logger logger = Logger.Open(Product, Serial);
            Exception ended = null;
            var receiver = new Thread(() =>
            {
                try { logger.Receive(1, Timeout.InfiniteTimeSpan); }
                catch (Exception e) { ended = e; }
            });
            receiver.Start();
            Thread.Sleep(100);
            logger.Dispose();
            Assert.IsTrue(receiver.Join(TimeSpan.FromSeconds(5)), "the receiver still waits after Dispose");
            Assert.IsInstanceOf<ObjectDisposedException>(ended);
        }

        private const int Gone = Native.RC_LINK_BASE + Native.LINK_DEVICE_GONE;

        private static void WaitFor(Func<bool> condition, string what)
        {
            var clock = Stopwatch.StartNew();
            while (!condition())
            {
                Assert.That(clock.Elapsed, Is.LessThan(TimeSpan.FromSeconds(5)), what);
                Thread.Sleep(10);
            }
        }

        [Test]
        public void AGoneLoggerGivesItsFramesThenEveryCallSaysItIsGone()
        {
            using (Logger logger = Logger.Open(Product, Serial))
            {
                Inject(2, 0x321, 1);
                Inject(2, 0x322, 1);
                WaitFor(() => logger.Pending(2) == 2, "the frames before the loss did not arrive");
                CanFrame waited = null;
                Exception waitEnded = null;
                var waiter = new Thread(() =>
                {
                    try { waited = logger.Receive(1, Timeout.InfiniteTimeSpan); }
                    catch (Exception e) { waitEnded = e; }
                });
                waiter.Start();
                Assert.AreEqual(DeviceState.Present, logger.State);
                Thread.Sleep(100);  // the waiter sleeps in the library
                Assert.AreEqual(0, Sim.KELPOSIM_Unplug(Device));
                Assert.IsTrue(waiter.Join(TimeSpan.FromSeconds(2)), "a Receive waiting when the logger went still waits");
                Assert.IsNull(waited);
                Assert.AreEqual(Gone, ((KelpoException)waitEnded).Code);
                Assert.AreEqual(DeviceState.Gone, logger.State);
                Assert.AreEqual(0x321u, logger.Receive(2, TimeSpan.Zero).Identifier);
                Assert.AreEqual(0x322u, logger.Receive(2, TimeSpan.FromSeconds(5)).Identifier);
                var clock = Stopwatch.StartNew();
                var calls = new TestDelegate[]
                {
                    () => logger.Receive(2, TimeSpan.FromSeconds(5)),
                    () => logger.Send(1, new CanFrame(0x100), TimeSpan.FromSeconds(5)),
                    () => logger.FirmwareVersion(),
                    () => logger.SetFilter(1, new CanFilter(0, 0, 0)),
                };
                foreach (TestDelegate call in calls)
                {
                    var failure = Assert.Throws<KelpoException>(call);
                    Assert.AreEqual(Gone, failure.Code);
                    StringAssert.Contains("the logger has gone", failure.Message);
                }
                Assert.That(clock.Elapsed, Is.LessThan(TimeSpan.FromSeconds(1)), "a call on a gone logger waited");
            }
            Sim.KELPOSIM_Plug(Product, Serial);  // back, under the same serial number
            using (Logger again = Logger.Open(Scanned()))
            {
                Assert.AreEqual(DeviceState.Present, again.State);
                Assert.AreEqual(0x0103, again.FirmwareVersion());
            }
        }

        [Test]
        public void AFailedWriteCountsItsFramesAsTransmitLosses()
        {
            using (Logger logger = Logger.Open(Product, Serial))
            {
                Assert.AreEqual(0, Sim.KELPOSIM_FailWrites(Device, 1));
                var told = new System.Collections.Generic.List<int>();
                Action<uint> send = identifier =>
                {
                    try { logger.Send(1, new CanFrame(identifier)); }
                    catch (KelpoException e) { told.Add(e.Code); }
                };
                send(0x100);  // told with this frame when its report failed before Send returned
                WaitFor(() => logger.TxLostCount(1) == 1, "the frame of the failed report was not counted");
                Assert.AreEqual(0u, logger.TxLostCount(2));
                send(0x200);
                send(0x201);
                Assert.AreEqual(new[] { Native.RC_LINK_BASE + Native.LINK_WRITE_FAILED }, told.ToArray(), "told once");
            }
        }

        // Fills port 1's transmit buffer while the logger takes no report: the first frame's
        // write stays in progress, so the writer sends nothing more.
        // With the writes stalled, the writer still packs one more batch into a report that
        // waits behind the stalled write: the buffer stays full only once that has happened.
        private static void FillWhileStalled(Logger logger, int device)
        {
            Assert.AreEqual(0, Sim.KELPOSIM_StallWrites(device, 1));
            int sent = 0;
            for (int round = 0; round < 2; round++)
            {
                while (Native.KELPO_SetCANTxMsg(logger.Slot, 1, 0, 0x100, 0, 0, new byte[0]) == Native.RC_OK)
                    Assert.That(++sent, Is.LessThanOrEqualTo(400), "the transmit buffer never filled");
                Thread.Sleep(50);
            }
        }

        [Test]
        public void SendWaitsForRoomUpToItsTimeout()
        {
            if (!Sim.HasTxWait)
                Assert.Ignore("the library does not export KELPO_WaitCANTxRoom yet: Send cannot wait for room");
            using (Logger logger = Logger.Open(Product, Serial))
            {
                FillWhileStalled(logger, Device);
                var failure = Assert.Throws<KelpoException>(() => logger.Send(1, new CanFrame(0x200), TimeSpan.FromMilliseconds(200)));
                Assert.AreEqual(Native.RC_TX_FULL, failure.Code);

                Exception sendFailure = null;
                var sender = new Thread(() =>
                {
                    try { logger.Send(1, new CanFrame(0x201), TimeSpan.FromSeconds(10)); }
                    catch (Exception e) { sendFailure = e; }
                });
                sender.Start();
                Assert.IsFalse(sender.Join(200), "Send returned while the buffer was full");
                Assert.AreEqual(0, Sim.KELPOSIM_StallWrites(Device, 0));
                Assert.IsTrue(sender.Join(TimeSpan.FromSeconds(5)), "Send did not take the room made");
                Assert.IsNull(sendFailure);
            }
        }

        [Test]
        public void WithoutTheTransmitWaitSendReportsAFullBufferAtOnce()
        {
            if (Sim.HasTxWait)
                Assert.Ignore("the library exports KELPO_WaitCANTxRoom: Send waits (tested beside)");
            using (Logger logger = Logger.Open(Product, Serial))
            {
                FillWhileStalled(logger, Device);
                var clock = Stopwatch.StartNew();
                var failure = Assert.Throws<KelpoException>(() => logger.Send(1, new CanFrame(0x200), TimeSpan.FromSeconds(10)));
                Assert.AreEqual(Native.RC_TX_FULL, failure.Code);
                Assert.That(clock.Elapsed, Is.LessThan(TimeSpan.FromSeconds(5)));
                Assert.AreEqual(0, Sim.KELPOSIM_StallWrites(Device, 0));
            }
        }

        [Test]
        public void TwoThreadsSendWhileOneReceives()
        {
            if (!Sim.HasTxWait)
                Assert.Ignore("the library does not export KELPO_WaitCANTxRoom yet: Send cannot wait for room");
            const int each = 1500;
            using (Logger logger = Logger.Open(Product, Serial))
            {
                Exception sendFailure = null;
                var senders = Enumerable.Range(0, 2).Select(who => new Thread(() =>
                {
                    try
                    {
                        for (int i = 0; i < each; i++)
                            logger.Send(1, new CanFrame((uint)(0x100 + who), BitConverter.GetBytes(i)), TimeSpan.FromSeconds(10));
                    }
                    catch (Exception e) { sendFailure = e; }
                })).ToList();
                senders.ForEach(t => t.Start());
                var next = new int[2];
                for (int n = 0; n < 2 * each; n++)
                {
                    CanFrame frame = logger.Receive(2, TimeSpan.FromSeconds(10));
                    Assert.IsNotNull(frame, "frame {0} of {1} did not arrive ({2})", n, 2 * each, sendFailure);
                    int who = (int)frame.Identifier - 0x100;
                    Assert.AreEqual(next[who]++, BitConverter.ToInt32(frame.Data, 0), "sender {0}'s frames out of order", who);
                }
                senders.ForEach(t => Assert.IsTrue(t.Join(TimeSpan.FromSeconds(10))));
                Assert.IsNull(sendFailure);
                Assert.AreEqual(0u, logger.LostCount(2));
                Assert.IsNull(logger.Receive(2, TimeSpan.Zero));
            }
        }
    }
}
