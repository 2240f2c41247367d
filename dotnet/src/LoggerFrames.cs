// LoggerFrames.cs - the Logger's CAN frames: sending with a wait for room, receiving with a
// wait for a frame (both in the library), the counts and the clears.
using System;
using System.Threading;

namespace Quorix.Kelpo
{
    public sealed partial class Logger
    {
        // ---- CAN frames ----

        /// <summary>Queues a frame for the logger to send on the port, waiting up to
        /// <see cref="DefaultSendTimeout"/> for room.</summary>
        public void Send(byte port, CanFrame frame) => Send(port, frame, DefaultSendTimeout);

        /// <summary>Queues a frame for the logger to send on the port (1 or 2). While the port's 127
        /// frames of transmit buffer are full it waits in <c>KELPO_WaitCANTxRoom</c> for room, at most
        /// <paramref name="timeout"/> (<see cref="Timeout.InfiniteTimeSpan"/>: no limit; zero: no wait).
        /// With a library that lacks <c>KELPO_WaitCANTxRoom</c> it does not wait.</summary>
        /// <exception cref="KelpoException">0x1010D: no room within the timeout; 0x10006: the slot's
        /// last report write failed (the frame was queued all the same if there was room);
        /// 0x1010A: a bad port.</exception>
        public void Send(byte port, CanFrame frame, TimeSpan timeout)
        {
            if (frame == null)
                throw new ArgumentNullException(nameof(frame));
            long deadline = Deadline(timeout);
            byte[] data = frame.Data;
            byte extended = frame.Extended ? (byte)1 : (byte)0, remote = frame.Remote ? (byte)1 : (byte)0;
            for (;;)
            {
                int result;
                ushort slot = Enter();
                try
                {
                    result = Native.KELPO_SetCANTxMsg(slot, port, extended, frame.Identifier, remote, frame.Length, data);
                }
                finally
                {
                    Leave();
                }
                if (result != Native.RC_TX_FULL || txWaitMissing)
                {
                    Throw("sending a frame", result);
                    return;
                }
                uint wait = Remaining(deadline);
                if (wait == 0)
                    throw new KelpoException("sending a frame", result);
                EnterWait();
                try
                {
                    result = Native.KELPO_WaitCANTxRoom(Slot, port, wait);
                }
                catch (EntryPointNotFoundException)
                {
                    txWaitMissing = true;
                }
                finally
                {
                    LeaveWait();
                }
                Throw("waiting for room to send", result);
            }
        }

        /// <summary>Takes the oldest received frame of the port (1 or 2, or 0 for either), waiting in
        /// <c>KELPO_WaitCANRxMsg</c> up to <paramref name="timeout"/> for one to arrive
        /// (<see cref="Timeout.InfiniteTimeSpan"/>: no limit; zero: no wait). Returns null when none
        /// arrived in time. Two threads receiving from one port each get whole, distinct frames.</summary>
        /// <exception cref="KelpoException">0x1010A: a bad port.</exception>
        public CanFrame Receive(byte port, TimeSpan timeout)
        {
            if (timeout < TimeSpan.Zero && timeout != Timeout.InfiniteTimeSpan)
                throw new ArgumentOutOfRangeException(nameof(timeout), timeout, "a timeout is zero or more, or infinite");
            CanFrame frame = port == 0 ? FetchEither() : Fetch(port);
            if (frame != null)
                return frame;
            long deadline = Deadline(timeout);
            for (;;)
            {
                uint wait = Remaining(deadline);
                if (wait == 0)
                    return null;
                int result;
                EnterWait();
                try
                {
                    result = Native.KELPO_WaitCANRxMsg(Slot, port, wait);
                }
                finally
                {
                    LeaveWait();
                }
                if (result == Native.RC_RX_EMPTY)
                    return null;
                Throw("waiting for a frame", result);
                frame = port == 0 ? FetchEither() : Fetch(port);
                if (frame != null)
                    return frame;
            }
        }

        /// <summary>The number of received frames waiting on the port (a snapshot).</summary>
        public uint Pending(byte port)
        {
            uint count = 0;
            Call("counting the received frames", slot => Native.KELPO_GetCANRxMsgCount(slot, port, out count));
            return count;
        }

        /// <summary>The frames of the port dropped since the open because its receive buffer (102,399
        /// frames) was full; wraps at 2^32.</summary>
        public uint LostCount(byte port)
        {
            uint lost = 0;
            Call("reading the lost frame count", slot => Native.KELPO_GetCANRxLostCount(slot, port, out lost));
            return lost;
        }

        /// <summary>The frames of the port that <see cref="Send(byte, CanFrame, TimeSpan)"/> queued and the
        /// library lost since the open: those of a report whose write failed (they are not sent again)
        /// and those still waiting when the logger went; wraps at 2^32.</summary>
        /// <exception cref="EntryPointNotFoundException">The library lacks <c>KELPO_GetCANTxLostCount</c>.</exception>
        public uint TxLostCount(byte port)
        {
            uint lost = 0;
            Call("reading the lost transmit frame count", slot => Native.KELPO_GetCANTxLostCount(slot, port, out lost));
            return lost;
        }

        /// <summary>Discards the received frames waiting on the port.</summary>
        public void ClearReceived(byte port) =>
            Call("clearing the received frames", slot => Native.KELPO_ClearCANRxBuf(slot, port));

        /// <summary>Discards the frames of the port that wait to be sent.</summary>
        public void ClearTransmit(byte port) =>
            Call("clearing the frames to send", slot => Native.KELPO_ClearCANTxBuf(slot, port));

        private CanFrame FetchEither()
        {
            byte first = (byte)(Interlocked.Increment(ref nextPort) % 2 + 1);
            return Fetch(first) ?? Fetch((byte)(3 - first));
        }

        private CanFrame Fetch(byte port)
        {
            byte aux, extended, remote, length;
            uint identifier, stampMinute, stampSecond;
            ulong data;
            int result;
            ushort slot = Enter();
            try
            {
                result = Native.GetCANRxMsgPacked(slot, port, out aux, out extended, out identifier, out remote,
                                                  out length, out data, out stampMinute, out stampSecond);
            }
            finally
            {
                Leave();
            }
            if (result == Native.RC_RX_EMPTY)
                return null;
            Throw("taking a received frame", result);
            return new CanFrame(port, aux, extended, identifier, remote, length, data, stampMinute, stampSecond);
        }
    }
}
