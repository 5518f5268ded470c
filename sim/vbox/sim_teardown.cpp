// What a VM writes to VBox.log as it powers off: the guest's state, then
// the statistics of every device (50 to 75 KB in real logs). These are the
// lines of a genuine clean power-off (VirtualBox 6.1.50, lines 1630 to 2431
// of tests/data/real-outputs/vboxlog_full_6.1.50_ubuntu_clean_poweroff.log),
// time stamps removed; the VM process writes them with its own time stamps
// and its own network counters.
#include "sim.h"

namespace vboxsim {

// Holds the text of a VM's power-off log as one constant string and hands it out as a list of
// separate lines. The text runs in the order of the state changes, from RUNNING through
// POWERING_OFF, OFF and DESTROYING to TERMINATED, with the guest state dump before OFF and the
// statistics block after DESTROYING. The constant is visible only in this file, so
// teardown_lines() is the way to reach it. Nothing here adds a time stamp or changes a counter;
// the text comes out with the figures it has below.
static const char kTeardown[] = R"VBOXLOG(Changing the VM state from 'RUNNING' to 'POWERING_OFF'
****************** Guest state at power off for VCpu 0 ******************
Guest CPUM (VCPU 0) state: 
rax=0000000000001401 rbx=0000000000000010 rcx=0000000000000002 rdx=0000000000004004
rsi=0000000000001401 rdi=0000000000004004 r8 =0000000000000000 r9 =0000000000000000
r10=0000000000000061 r11=0000000000000000 r12=0000000000004004 r13=0000000000000010
r14=0000000000001401 r15=0000000000000010
rip=ffffffff94d386d8 rsp=ffffbe32c0013b70 rbp=ffffbe32c0013b70 iopl=0         nv up di pl nz na po nc
cs={0010 base=0000000000000000 limit=ffffffff flags=0000a09b}
ds={0000 base=0000000000000000 limit=ffffffff flags=0001c000}
es={0000 base=0000000000000000 limit=ffffffff flags=0001c000}
fs={0000 base=00007fc5744d2900 limit=ffffffff flags=0001c000}
gs={0000 base=ffff991f5bc00000 limit=ffffffff flags=0001c000}
ss={0018 base=0000000000000000 limit=ffffffff flags=0000c093}
cr0=0000000080050033 cr2=00007fc5744d32a8 cr3=00000001018f6006 cr4=00000000000706f0
dr0=0000000000000000 dr1=0000000000000000 dr2=0000000000000000 dr3=0000000000000000
dr4=0000000000000000 dr5=0000000000000000 dr6=00000000ffff0ff0 dr7=0000000000000400
gdtr=fffffe1370a44000:007f  idtr=fffffe0000000000:0fff  eflags=00000046
ldtr={0000 base=00000000 limit=ffffffff flags=0001c000}
tr  ={0040 base=fffffe1370a46000 limit=00004087 flags=0000008b}
SysEnter={cs=0010 eip=ffffffff95401810 esp=fffffe1370a46000}
xcr=0000000000000007 xcr1=0000000000000000 xss=0000000000000000 (fXStateMask=0000000000000007)
FCW=037f FSW=0000 FTW=0000 FOP=0000 MXCSR=00001f80 MXCSR_MASK=0000ffff
FPUIP=00000000 CS=0000 Rsrvd1=0000  FPUDP=00000000 DS=0000 Rsvrd2=0000
ST(0)=FPR0={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
ST(1)=FPR1={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
ST(2)=FPR2={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
ST(3)=FPR3={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
ST(4)=FPR4={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
ST(5)=FPR5={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
ST(6)=FPR6={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
ST(7)=FPR7={0000'00000000'00000000} t0 +0.0000000000000000000000 * 2 ^ -16383 (*)
YMM0 =00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM1 =00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM2 =00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM3 =00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM4 =00000000'00000000'00000000'00000000'0000ff00'00000000'00000000'00000000
YMM5 =00000000'00000000'00000000'00000000'00000000'00000000'00ff0000'00000000
YMM6 =00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM7 =00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM8 =00000000'00000000'00000000'00000000'00005566'0e55fb20'00000004'ffffffff
YMM9 =00000000'00000000'00000000'00000000'427b4816'1b277842'7b48161b'22001711
YMM10=00000000'00000000'00000000'00000000'13002678'427b4816'1b222278'437b4816
YMM11=00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM12=00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM13=00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM14=00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
YMM15=00000000'00000000'00000000'00000000'00000000'00000000'00000000'00000000
EFER         =0000000000000d01
PAT          =0007040600070406
STAR         =0023001000000000
CSTAR        =ffffffff954018c0
LSTAR        =ffffffff95400040
SFMASK       =0000000000257fd5
KERNELGSBASE =0000000000000000
***
VCPU[0] hardware virtualization state:
fLocalForcedActions          = 0x0
No/inactive hwvirt state
***
Guest paging mode (VCPU #0):  AMD64+NX (changed 15744 times), A20 enabled (changed 2 times)
Shadow paging mode (VCPU #0): EPT
Host paging mode:             AMD64+G+NX
***
Active Timers (pVM=00007f1bb0017000)
pTimerR3         offNext  offPrev  offSched Clock               Time             Expire HzHint State                     Description
00007f1b909e22e0 000007f0 00000000 00000000 Real            16646888           16646888      0 2-ACTIVE                  VGA Refresh Timer
00007f1b909e2ad0 ffffff80 fffff810 00000000 Real            16646888           16646908      0 2-ACTIVE                  EMT Yielder
00007f1b909e2a50 00000000 00000080 00000000 Real            16646888           16647721      0 2-ACTIVE                  CPU Load Timer
00007f1b909e2460 ffffd690 00000000 00000000 Virt       2438110577558      2440086958077      0 2-ACTIVE                  E1000 Link Up Timer
00007f1b909dfaf0 00000000 00002970 00000000 Virt       2438110580511      2442107345514      0 2-ACTIVE                  Heartbeat flatlined
00007f1b909db5c0 00000270 00000000 00000000 VrSy       2438110341099      2438111017941    254 2-ACTIVE                  APIC Timer 0
00007f1b909db830 00007120 fffffd90 00000000 VrSy       2438110344057      2438990000000      0 2-ACTIVE                  MC146818 RTC (CMOS) - Second
00007f1b909e2950 00000000 ffff8ee0 00000000 VrSy       2438110346852      2999660079705      0 2-ACTIVE                  ACPI PM Timer
***
Guest GDT (GCAddr=fffffe1370a44000 limit=7f):
0008 - 0000ffff 00cf9b00 - base=00000000 limit=ffffffff dpl=0 CodeER Accessed Present Page 32-bit 
0010 - 0000ffff 00af9b00 - base=00000000 limit=ffffffff dpl=0 CodeER Accessed Present Page 16-bit 
0018 - 0000ffff 00cf9300 - base=00000000 limit=ffffffff dpl=0 DataRW Accessed Present Page 32-bit 
0020 - 0000ffff 00cffb00 - base=00000000 limit=ffffffff dpl=3 CodeER Accessed Present Page 32-bit 
0028 - 0000ffff 00cff300 - base=00000000 limit=ffffffff dpl=3 DataRW Accessed Present Page 32-bit 
0030 - 0000ffff 00affb00 - base=00000000 limit=ffffffff dpl=3 CodeER Accessed Present Page 16-bit 
0040 - 60004087 70008ba4 - base=70a46000 limit=00004087 dpl=0 TSS32Busy Present 16-bit 
0078 - 00000000 0040f500 - base=00000000 limit=00000000 dpl=3 DataDownRO Accessed Present 32-bit 
************** End of Guest state at power off ***************
PDMR3PowerOff: 26 560 779 ns run time
Changing the VM state from 'POWERING_OFF' to 'OFF'
Console: Machine state changed to 'Stopping'
Console::powerDown(): A request to power off the VM has been issued (mMachineState=Stopping, InUninit=0)
Changing the VM state from 'OFF' to 'DESTROYING'
************************* Statistics *************************
/CPUM/MSR-Totals/Reads              55653 times
/CPUM/MSR-Totals/ReadsRaisingGP         0 times
/CPUM/MSR-Totals/ReadsUnknown           1 times
/CPUM/MSR-Totals/Writes           1377982 times
/CPUM/MSR-Totals/WritesRaisingGP        0 times
/CPUM/MSR-Totals/WritesToIgnoredBits        1 times
/CPUM/MSR-Totals/WritesUnknown          0 times
/Devices/8237A/DmaRun                   0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/Devices/IDE0/ATA0/Unit0/AtapiDMA        0 times
/Devices/IDE0/ATA0/Unit0/AtapiPIO        0 times
/Devices/IDE0/ATA0/Unit0/DMA            0 times
/Devices/IDE0/ATA0/Unit0/PIO            0 times
/Devices/IDE0/ATA0/Unit0/ReadBytes        0 bytes
/Devices/IDE0/ATA0/Unit0/StatusYields        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/Devices/IDE0/ATA0/Unit0/WrittenBytes        0 bytes
/Devices/IDE0/ATA0/Unit1/AtapiDMA        0 times
/Devices/IDE0/ATA0/Unit1/AtapiPIO        0 times
/Devices/IDE0/ATA0/Unit1/DMA            0 times
/Devices/IDE0/ATA0/Unit1/PIO            0 times
/Devices/IDE0/ATA0/Unit1/ReadBytes        0 bytes
/Devices/IDE0/ATA0/Unit1/StatusYields        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/Devices/IDE0/ATA0/Unit1/WrittenBytes        0 bytes
/Devices/IDE0/ATA1/Unit0/AtapiDMA        3 times
/Devices/IDE0/ATA1/Unit0/AtapiPIO     1257 times
/Devices/IDE0/ATA1/Unit0/DMA            0 times
/Devices/IDE0/ATA1/Unit0/PIO            0 times
/Devices/IDE0/ATA1/Unit0/ReadBytes        0 bytes
/Devices/IDE0/ATA1/Unit0/StatusYields    11812 ticks/call (     9225564 ticks,     781 times, max    415834, min    1438)
/Devices/IDE0/ATA1/Unit0/WrittenBytes        0 bytes
/Devices/IDE0/ATA1/Unit1/AtapiDMA        0 times
/Devices/IDE0/ATA1/Unit1/AtapiPIO        0 times
/Devices/IDE0/ATA1/Unit1/DMA            0 times
/Devices/IDE0/ATA1/Unit1/PIO            0 times
/Devices/IDE0/ATA1/Unit1/ReadBytes        0 bytes
/Devices/IDE0/ATA1/Unit1/StatusYields        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/Devices/IDE0/ATA1/Unit1/WrittenBytes        0 bytes
/Devices/VMMDev/BalloonChunks           0 count
/Devices/VMMDev/FastIrqAckR3            0 count
/Devices/VMMDev/FastIrqAckRZ            0 count
/Devices/VMMDev/HGCM-Guest/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-Guest/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-Guest/cTotalMessages        0 count
/Devices/VMMDev/HGCM-Guest/cbHeapTotal        0 bytes
/Devices/VMMDev/HGCM-Legacy/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-Legacy/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-Legacy/cTotalMessages        0 count
/Devices/VMMDev/HGCM-Legacy/cbHeapTotal        0 bytes
/Devices/VMMDev/HGCM-OtherDrv/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-OtherDrv/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-OtherDrv/cTotalMessages        0 count
/Devices/VMMDev/HGCM-OtherDrv/cbHeapTotal        0 bytes
/Devices/VMMDev/HGCM-Reserved1/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-Reserved1/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-Reserved1/cTotalMessages        0 count
/Devices/VMMDev/HGCM-Reserved1/cbHeapTotal        0 bytes
/Devices/VMMDev/HGCM-Root/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-Root/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-Root/cTotalMessages        0 count
/Devices/VMMDev/HGCM-Root/cbHeapTotal        0 bytes
/Devices/VMMDev/HGCM-System/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-System/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-System/cTotalMessages        0 count
/Devices/VMMDev/HGCM-System/cbHeapTotal        0 bytes
/Devices/VMMDev/HGCM-User/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-User/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-User/cTotalMessages        0 count
/Devices/VMMDev/HGCM-User/cbHeapTotal        0 bytes
/Devices/VMMDev/HGCM-VBoxGuest/BudgetAvailable 256934336 bytes
/Devices/VMMDev/HGCM-VBoxGuest/BudgetConfig 256934336 bytes
/Devices/VMMDev/HGCM-VBoxGuest/cTotalMessages        0 count
/Devices/VMMDev/HGCM-VBoxGuest/cbHeapTotal        0 bytes
/Devices/VMMDev/LargeReqBufAllocs        0 count
/Devices/VMMDev/SlowIrqAck              0 count
/Devices/e1000#0/ReceiveBytes    25983654 bytes
/Devices/e1000#0/TransmitBytes     163467 bytes
/Devices/e1000#0/iStatIntLost           0 ns
/Devices/e1000#0/iStatIntLostOne        0 ns
/Devices/e1000#0/u64ArmedAt             0 ns
/Devices/e1000#0/uStatDescCtx        1916 ns
/Devices/e1000#0/uStatDescDat        2052 ns
/Devices/e1000#0/uStatDescLeg          45 ns
/Devices/e1000#0/uStatInt            5486 ns
/Devices/e1000#0/uStatIntEarly          0 ns
/Devices/e1000#0/uStatIntICS         1206 ns
/Devices/e1000#0/uStatIntIMS         1178 ns
/Devices/e1000#0/uStatIntLate         189 ns
/Devices/e1000#0/uStatIntLower        889 ns
/Devices/e1000#0/uStatIntMasked      8524 ns
/Devices/e1000#0/uStatIntRDTR           0 ns
/Devices/e1000#0/uStatIntRXDMT0         0 ns
/Devices/e1000#0/uStatIntRx         17658 ns
/Devices/e1000#0/uStatIntSkip        8913 ns
/Devices/e1000#0/uStatIntTXQE           0 ns
/Devices/e1000#0/uStatIntTry        22923 ns
/Devices/e1000#0/uStatIntTx          1961 ns
/Devices/e1000#0/uStatMaxTxDelay        0 ns
/Devices/e1000#0/uStatNoIntICR          0 ns
/Devices/e1000#0/uStatRAD               0 ns
/Devices/e1000#0/uStatRID               0 ns
/Devices/e1000#0/uStatRxFrm         17658 ns
/Devices/e1000#0/uStatTAD               0 ns
/Devices/e1000#0/uStatTID               0 ns
/Devices/e1000#0/uStatTx1514         1961 ns
/Devices/e1000#0/uStatTx16384           0 ns
/Devices/e1000#0/uStatTx2962            0 ns
/Devices/e1000#0/uStatTx32768           0 ns
/Devices/e1000#0/uStatTx4410            0 ns
/Devices/e1000#0/uStatTx5858            0 ns
/Devices/e1000#0/uStatTx7306            0 ns
/Devices/e1000#0/uStatTx8754            0 ns
/Devices/e1000#0/uStatTxDelayExp        0 ns
/Devices/e1000#0/uStatTxDelayed         0 ns
/Devices/e1000#0/uStatTxFrm          1961 ns
/Devices/e1000#0/uStatTxIDE             0 ns
/Devices/e1000#0/uStatTxLarge           0 ns
/Devices/e1000#0/uStatTxNoRS         2052 ns
/Devices/ichac97/Stream0/ReSetUp-Change       88 ns/call (         794 ticks,       9 times, max       243, min      68)
/Devices/ichac97/Stream0/Reset        620 ns/call (         620 ticks,       1 times, max       620, min     620)
/Devices/ichac97/Stream0/WriteBdBar        1 times
/Devices/ichac97/Stream0/WriteCr        2 times
/Devices/ichac97/Stream0/reg-CR         0 
/Devices/ichac97/Stream0/reg-SR         1 
/Devices/ichac97/Stream1/ReSetUp-Change      191 ns/call (        1725 ticks,       9 times, max      1094, min      66)
/Devices/ichac97/Stream1/Reset         80 ns/call (          80 ticks,       1 times, max        80, min      80)
/Devices/ichac97/Stream1/WriteBdBar        1 times
/Devices/ichac97/Stream1/WriteCr        2 times
/Devices/ichac97/Stream1/reg-CR         0 
/Devices/ichac97/Stream1/reg-SR         1 
/Devices/ichac97/Stream2/ReSetUp-Change       89 ns/call (         808 ticks,       9 times, max       144, min      68)
/Devices/ichac97/Stream2/Reset         66 ns/call (          66 ticks,       1 times, max        66, min      66)
/Devices/ichac97/Stream2/WriteBdBar        1 times
/Devices/ichac97/Stream2/WriteCr        2 times
/Devices/ichac97/Stream2/reg-CR         0 
/Devices/ichac97/Stream2/reg-SR         1 
/Devices/ichac97/UnimplementedNabmReads        0 times
/Devices/ichac97/UnimplementedNabmWrites        0 times
/Devices/ichac97/UnimplementedNamReads        0 times
/Devices/ichac97/UnimplementedNamWrites       57 times
/Devices/mc146818/Irq                   0 times
/Devices/mc146818/TimerCB               0 times
/Devices/vga/HgmsiMdaCgaAccesses        0 times
/Devices/vga/VMSVGA/Cmd/3dActivateSurface        0 times
/Devices/vga/VMSVGA/Cmd/3dBeginQuery        0 times
/Devices/vga/VMSVGA/Cmd/3dBlitSurfaceToScreenProf        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/Devices/vga/VMSVGA/Cmd/3dClear         0 times
/Devices/vga/VMSVGA/Cmd/3dContextDefine        0 times
/Devices/vga/VMSVGA/Cmd/3dContextDestroy        0 times
/Devices/vga/VMSVGA/Cmd/3dDeactivateSurface        0 times
/Devices/vga/VMSVGA/Cmd/3dDrawPrimitives        0 times
/Devices/vga/VMSVGA/Cmd/3dEndQuery        0 times
/Devices/vga/VMSVGA/Cmd/3dGenerateMipmaps        0 times
/Devices/vga/VMSVGA/Cmd/3dPresent        0 times
/Devices/vga/VMSVGA/Cmd/3dPresentReadBack        0 times
/Devices/vga/VMSVGA/Cmd/3dSetClipPlane        0 times
/Devices/vga/VMSVGA/Cmd/3dSetLightData        0 times
/Devices/vga/VMSVGA/Cmd/3dSetLightEnable        0 times
/Devices/vga/VMSVGA/Cmd/3dSetMaterial        0 times
/Devices/vga/VMSVGA/Cmd/3dSetRenderState        0 times
/Devices/vga/VMSVGA/Cmd/3dSetRenderTarget        0 times
/Devices/vga/VMSVGA/Cmd/3dSetScissorRect        0 times
/Devices/vga/VMSVGA/Cmd/3dSetShader        0 times
/Devices/vga/VMSVGA/Cmd/3dSetShaderConst        0 times
/Devices/vga/VMSVGA/Cmd/3dSetTextureState        0 times
/Devices/vga/VMSVGA/Cmd/3dSetTransform        0 times
/Devices/vga/VMSVGA/Cmd/3dSetViewPort        0 times
/Devices/vga/VMSVGA/Cmd/3dSetZRange        0 times
/Devices/vga/VMSVGA/Cmd/3dShaderDefine        0 times
/Devices/vga/VMSVGA/Cmd/3dShaderDestroy        0 times
/Devices/vga/VMSVGA/Cmd/3dSurfaceCopy        0 times
/Devices/vga/VMSVGA/Cmd/3dSurfaceDefine        0 times
/Devices/vga/VMSVGA/Cmd/3dSurfaceDefineV2        0 times
/Devices/vga/VMSVGA/Cmd/3dSurfaceDestroy        0 times
/Devices/vga/VMSVGA/Cmd/3dSurfaceDma        0 times
/Devices/vga/VMSVGA/Cmd/3dSurfaceScreen        0 times
/Devices/vga/VMSVGA/Cmd/3dSurfaceStretchBlt        0 times
/Devices/vga/VMSVGA/Cmd/3dWaitForQuery        0 times
/Devices/vga/VMSVGA/Cmd/AnnotationCopy        0 times
/Devices/vga/VMSVGA/Cmd/AnnotationFill        0 times
/Devices/vga/VMSVGA/Cmd/BlitGmrFbToScreen    13146 times
/Devices/vga/VMSVGA/Cmd/BlitScreentoGmrFb        0 times
/Devices/vga/VMSVGA/Cmd/DefineAlphaCursor        0 times
/Devices/vga/VMSVGA/Cmd/DefineCursor        0 times
/Devices/vga/VMSVGA/Cmd/DefineGmr2        0 times
/Devices/vga/VMSVGA/Cmd/DefineGmr2/Free        0 times
/Devices/vga/VMSVGA/Cmd/DefineGmr2/Modify        0 times
/Devices/vga/VMSVGA/Cmd/DefineGmrFb    13146 times
/Devices/vga/VMSVGA/Cmd/DefineScreen        1 times
/Devices/vga/VMSVGA/Cmd/DestroyScreen        0 times
/Devices/vga/VMSVGA/Cmd/Escape          0 times
/Devices/vga/VMSVGA/Cmd/Fence       13146 times
/Devices/vga/VMSVGA/Cmd/InvalidCmd        0 times
/Devices/vga/VMSVGA/Cmd/RemapGmr2        0 times
/Devices/vga/VMSVGA/Cmd/RemapGmr2/Modify        0 times
/Devices/vga/VMSVGA/Cmd/Update          0 times
/Devices/vga/VMSVGA/Cmd/UpdateVerbose        0 times
/Devices/vga/VMSVGA/EmtDelayOnBusyFifo        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/Devices/vga/VMSVGA/FifoCommands    39439 times
/Devices/vga/VMSVGA/FifoCursorFetchAgain        0 times
/Devices/vga/VMSVGA/FifoCursorNoChange        0 times
/Devices/vga/VMSVGA/FifoCursorPosition        0 times
/Devices/vga/VMSVGA/FifoCursorVisiblity        0 times
/Devices/vga/VMSVGA/FifoErrors          0 times
/Devices/vga/VMSVGA/FifoExtendedSleep 485401146 ticks/call (6307302498476 ticks,   12994 times, max 19208965958, min    3536)
/Devices/vga/VMSVGA/FifoStalls          0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/Devices/vga/VMSVGA/FifoTodoTimeout        0 times
/Devices/vga/VMSVGA/FifoTodoWoken    13151 times
/Devices/vga/VMSVGA/FifoUnknownCommands        0 times
/Devices/vga/VMSVGA/FifoWatchdogWakeUps      104 times
/Devices/vga/VMSVGA/Reg/BitsPerPixelRead        0 times
/Devices/vga/VMSVGA/Reg/BitsPerPixelWrite        0 times
/Devices/vga/VMSVGA/Reg/BlueMaskRead        0 times
/Devices/vga/VMSVGA/Reg/BusyRead        0 times
/Devices/vga/VMSVGA/Reg/BusyWrite        0 times
/Devices/vga/VMSVGA/Reg/BytesPerLineRead        0 times
/Devices/vga/VMSVGA/Reg/CapabilitesRead        1 times
/Devices/vga/VMSVGA/Reg/ConfigDoneRead        1 times
/Devices/vga/VMSVGA/Reg/ConfigDoneWrite        1 times
/Devices/vga/VMSVGA/Reg/CursorXxxxRead        0 times
/Devices/vga/VMSVGA/Reg/CursorXxxxWrite        0 times
/Devices/vga/VMSVGA/Reg/DepthRead        0 times
/Devices/vga/VMSVGA/Reg/DepthWrite        0 times
/Devices/vga/VMSVGA/Reg/DisplayHeightRead        0 times
/Devices/vga/VMSVGA/Reg/DisplayHeightWrite        0 times
/Devices/vga/VMSVGA/Reg/DisplayIdRead        0 times
/Devices/vga/VMSVGA/Reg/DisplayIdWrite        0 times
/Devices/vga/VMSVGA/Reg/DisplayIsPrimaryRead        0 times
/Devices/vga/VMSVGA/Reg/DisplayIsPrimaryWrite        0 times
/Devices/vga/VMSVGA/Reg/DisplayPositionXRead        0 times
/Devices/vga/VMSVGA/Reg/DisplayPositionXWrite        0 times
/Devices/vga/VMSVGA/Reg/DisplayPositionYRead        0 times
/Devices/vga/VMSVGA/Reg/DisplayPositionYWrite        0 times
/Devices/vga/VMSVGA/Reg/DisplayWidthRead        0 times
/Devices/vga/VMSVGA/Reg/DisplayWidthWrite        0 times
/Devices/vga/VMSVGA/Reg/EnableRead        1 times
/Devices/vga/VMSVGA/Reg/EnableWrite        4 times
/Devices/vga/VMSVGA/Reg/FbOffsetRead        0 times
/Devices/vga/VMSVGA/Reg/FbSizeRead        0 times
/Devices/vga/VMSVGA/Reg/FbStartRead        0 times
/Devices/vga/VMSVGA/Reg/GmrDescriptorWrite        0 times
/Devices/vga/VMSVGA/Reg/GmrDescriptorWrite/Errors        0 times
/Devices/vga/VMSVGA/Reg/GmrDescriptorWrite/Free        0 times
/Devices/vga/VMSVGA/Reg/GmrIdRead        0 times
/Devices/vga/VMSVGA/Reg/GmrIdWrite        0 times
/Devices/vga/VMSVGA/Reg/GmrMaxDescriptorLengthRead        0 times
/Devices/vga/VMSVGA/Reg/GmrMaxIdsRead        1 times
/Devices/vga/VMSVGA/Reg/GmrsMaxPagesRead        1 times
/Devices/vga/VMSVGA/Reg/GreenMaskRead        0 times
/Devices/vga/VMSVGA/Reg/GuestIdRead        0 times
/Devices/vga/VMSVGA/Reg/GuestIdWrite        0 times
/Devices/vga/VMSVGA/Reg/HeightRead        2 times
/Devices/vga/VMSVGA/Reg/HeightWrite        0 times
/Devices/vga/VMSVGA/Reg/HostBitsPerPixelRead        0 times
/Devices/vga/VMSVGA/Reg/IdRead          1 times
/Devices/vga/VMSVGA/Reg/IdWrite         1 times
/Devices/vga/VMSVGA/Reg/IrqMaskRead        0 times
/Devices/vga/VMSVGA/Reg/IrqMaskWrite    26292 times
/Devices/vga/VMSVGA/Reg/MaxHeightRead        1 times
/Devices/vga/VMSVGA/Reg/MaxWidthRead        1 times
/Devices/vga/VMSVGA/Reg/MemRegsRead        1 times
/Devices/vga/VMSVGA/Reg/MemSizeRead        1 times
/Devices/vga/VMSVGA/Reg/MemStartRead        0 times
/Devices/vga/VMSVGA/Reg/MemorySizeRead        1 times
/Devices/vga/VMSVGA/Reg/NumDisplaysRead        8 times
/Devices/vga/VMSVGA/Reg/NumDisplaysWrite        0 times
/Devices/vga/VMSVGA/Reg/NumGuestDisplaysRead        0 times
/Devices/vga/VMSVGA/Reg/NumGuestDisplaysWrite        0 times
/Devices/vga/VMSVGA/Reg/PaletteRead        0 times
/Devices/vga/VMSVGA/Reg/PaletteWrite        0 times
/Devices/vga/VMSVGA/Reg/PitchLockRead        0 times
/Devices/vga/VMSVGA/Reg/PitchLockWrite        0 times
/Devices/vga/VMSVGA/Reg/PseudoColorWrite        0 times
/Devices/vga/VMSVGA/Reg/PsuedoColorRead        0 times
/Devices/vga/VMSVGA/Reg/ReadOnlyWrite        0 times
/Devices/vga/VMSVGA/Reg/RedMaskRead        0 times
/Devices/vga/VMSVGA/Reg/ScratchRead        0 times
/Devices/vga/VMSVGA/Reg/ScratchSizeRead        0 times
/Devices/vga/VMSVGA/Reg/ScratchWrite        0 times
/Devices/vga/VMSVGA/Reg/SyncRead        0 times
/Devices/vga/VMSVGA/Reg/SyncWrite    13151 times
/Devices/vga/VMSVGA/Reg/TopRead         0 times
/Devices/vga/VMSVGA/Reg/TopWrite        0 times
/Devices/vga/VMSVGA/Reg/TracesRead        1 times
/Devices/vga/VMSVGA/Reg/TracesWrite        1 times
/Devices/vga/VMSVGA/Reg/UnknownRead        0 times
/Devices/vga/VMSVGA/Reg/UnknownWrite        0 times
/Devices/vga/VMSVGA/Reg/VramSizeRead        1 times
/Devices/vga/VMSVGA/Reg/WidthRead        2 times
/Devices/vga/VMSVGA/Reg/WidthWrite        0 times
/Devices/vga/VMSVGA/Reg/WriteOnlyRead        0 times
/Drivers/AUDIO-0/TotalStreamsCreated        0 count
/Drivers/AUDIO-1/TotalStreamsCreated        0 count
/Drivers/AUDIO-2/TotalStreamsCreated        0 count
/EM/CPU0/ExitHashing/Used               0 times
/EM/CPU0/ExitOpt/Exec                   0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/EM/CPU0/ExitOpt/ExecInstructions        0 times
/EM/CPU0/ExitOpt/ExecSavedExit          0 times
/EM/CPU0/ExitOpt/Probe                  0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/EM/CPU0/ExitOpt/ProbeInstructions        0 times
/EM/CPU0/ExitOpt/ProbedExecWithMax        0 times
/EM/CPU0/ExitOpt/ProbedNormal           0 times
/EM/CPU0/ExitOpt/ProbedToRing3          0 times
/GMM/ChunkTlbHits                       0 times
/GMM/ChunkTlbMisses                     0 times
/GMM/VM/Allocated/cBasePages       753183 pages
/GMM/VM/Allocated/cFixedPages           0 pages
/GMM/VM/Allocated/cShadowPages          0 pages
/GMM/VM/Reserved/cBasePages       1048679 pages
/GMM/VM/Reserved/cFixedPages         5636 pages
/GMM/VM/Reserved/cShadowPages           1 pages
/GMM/VM/cBalloonedPages                 0 pages
/GMM/VM/cMaxBalloonedPages              0 pages
/GMM/VM/cPrivatePages              753183 pages
/GMM/VM/cReqActuallyBalloonedPages        0 pages
/GMM/VM/cReqBalloonedPages              0 pages
/GMM/VM/cReqDeflatePages                0 pages
/GMM/VM/cShareableModules               0 count
/GMM/VM/cSharedPages                    0 pages
/GMM/VM/enmPolicy                       1 
/GMM/VM/enmPriority                     2 
/GMM/VM/fBallooningEnabled       false    
/GMM/VM/fMayAllocate             true     
/GMM/VM/fSharedPagingEnabled     false    
/GMM/cAllocatedPages               753183 pages
/GMM/cBalloonedPages                    0 pages
/GMM/cChunks                         1472 count
/GMM/cDuplicatePages                    0 pages
/GMM/cFreedChunks                       0 count
/GMM/cLeftBehindSharedPages             0 pages
/GMM/cMaxPages                   4294967295 pages
/GMM/cOverCommittedPages                0 pages
/GMM/cReservedPages               1054316 pages
/GMM/cShareableModules                  0 count
/GMM/cSharedPages                       0 pages
/GMM/idFreeGeneration            4611686018427387775 
/GVMM/EMTs                              1 calls
/GVMM/HostCPUs                          8 calls
/GVMM/HostCpus/0                        0 
/GVMM/HostCpus/0/CurTimerHz             0 Hz
/GVMM/HostCpus/0/DesiredHz              0 Hz
/GVMM/HostCpus/0/PPTChanges             0 times
/GVMM/HostCpus/0/PPTStarts              0 times
/GVMM/HostCpus/0/idxCpuSet              0 
/GVMM/HostCpus/1                        1 
/GVMM/HostCpus/1/CurTimerHz             0 Hz
/GVMM/HostCpus/1/DesiredHz              0 Hz
/GVMM/HostCpus/1/PPTChanges             0 times
/GVMM/HostCpus/1/PPTStarts              0 times
/GVMM/HostCpus/1/idxCpuSet              1 
/GVMM/HostCpus/2                        2 
/GVMM/HostCpus/2/CurTimerHz             0 Hz
/GVMM/HostCpus/2/DesiredHz              0 Hz
/GVMM/HostCpus/2/PPTChanges             0 times
/GVMM/HostCpus/2/PPTStarts              0 times
/GVMM/HostCpus/2/idxCpuSet              2 
/GVMM/HostCpus/3                        3 
/GVMM/HostCpus/3/CurTimerHz             0 Hz
/GVMM/HostCpus/3/DesiredHz              0 Hz
/GVMM/HostCpus/3/PPTChanges             0 times
/GVMM/HostCpus/3/PPTStarts              0 times
/GVMM/HostCpus/3/idxCpuSet              3 
/GVMM/HostCpus/4                        4 
/GVMM/HostCpus/4/CurTimerHz             0 Hz
/GVMM/HostCpus/4/DesiredHz              0 Hz
/GVMM/HostCpus/4/PPTChanges             0 times
/GVMM/HostCpus/4/PPTStarts              0 times
/GVMM/HostCpus/4/idxCpuSet              4 
/GVMM/HostCpus/5                        5 
/GVMM/HostCpus/5/CurTimerHz             0 Hz
/GVMM/HostCpus/5/DesiredHz              0 Hz
/GVMM/HostCpus/5/PPTChanges             0 times
/GVMM/HostCpus/5/PPTStarts              0 times
/GVMM/HostCpus/5/idxCpuSet              5 
/GVMM/HostCpus/6                        6 
/GVMM/HostCpus/6/CurTimerHz             0 Hz
/GVMM/HostCpus/6/DesiredHz              0 Hz
/GVMM/HostCpus/6/PPTChanges             0 times
/GVMM/HostCpus/6/PPTStarts              0 times
/GVMM/HostCpus/6/idxCpuSet              6 
/GVMM/HostCpus/7                        7 
/GVMM/HostCpus/7/CurTimerHz             0 Hz
/GVMM/HostCpus/7/DesiredHz              0 Hz
/GVMM/HostCpus/7/PPTChanges             0 times
/GVMM/HostCpus/7/PPTStarts              0 times
/GVMM/HostCpus/7/idxCpuSet              7 
/GVMM/Sum/HaltBlocking             755324 calls
/GVMM/Sum/HaltCalls                757713 calls
/GVMM/Sum/HaltNotBlocking            2389 calls
/GVMM/Sum/HaltTimeouts             685919 calls
/GVMM/Sum/HaltWakeUps                   0 calls
/GVMM/Sum/PokeCalls                 12495 calls
/GVMM/Sum/PokeNotBusy                 419 calls
/GVMM/Sum/PollCalls                     0 calls
/GVMM/Sum/PollHalts                     0 calls
/GVMM/Sum/PollWakeUps                   0 calls
/GVMM/Sum/WakeUpCalls               69424 calls
/GVMM/Sum/WakeUpNotHalted             845 calls
/GVMM/Sum/WakeUpWakeUps                 0 calls
/GVMM/VM/HaltBlocking              755324 calls
/GVMM/VM/HaltCalls                 757713 calls
/GVMM/VM/HaltNotBlocking             2389 calls
/GVMM/VM/HaltTimeouts              685919 calls
/GVMM/VM/HaltWakeUps                    0 calls
/GVMM/VM/PokeCalls                  12495 calls
/GVMM/VM/PokeNotBusy                  419 calls
/GVMM/VM/PollCalls                      0 calls
/GVMM/VM/PollHalts                      0 calls
/GVMM/VM/PollWakeUps                    0 calls
/GVMM/VM/WakeUpCalls                69424 calls
/GVMM/VM/WakeUpNotHalted              845 calls
/GVMM/VM/WakeUpWakeUps                  0 calls
/GVMM/VMs                               1 calls
/HGCM/FailedPageListLocking             0 count
/HGCM/LargeCmdAllocs                    0 count
/HGCM/MsgArrival                        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/HGCM/MsgCompletion                     0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/HGCM/MsgTotal                          0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/HM/CPU0/Exit/HostNmiInGC               4 times
/HM/CPU0/Exit/HostNmiInGCIpi            0 times
/HM/CPU0/Exit/Trap/Gst/#AC              0 times
/HM/CPU0/Exit/Trap/Gst/#AC-split-lock        0 times
/HM/CPU0/Switch/Preempting           5662 times
/IEM/CPU0/CodeTlb-Misses                0 count
/IEM/CPU0/CodeTlb-PhysRev        ffffffffffff9c00 
/IEM/CPU0/CodeTlb-Revision       fffff38000000000 
/IEM/CPU0/CodeTlb-SlowReads             0 
/IEM/CPU0/DataTlb-Misses                0 count
/IEM/CPU0/DataTlb-PhysRev        ffffffffffff9c00 
/IEM/CPU0/DataTlb-Revision       fffff38000000000 
/IEM/CPU0/cInstructions            435119 count
/IEM/CPU0/cLongJumps                 1637 bytes
/IEM/CPU0/cPendingCommit                0 bytes
/IEM/CPU0/cPotentialExits          617956 count
/IEM/CPU0/cRetAspectNotImplemented        0 count
/IEM/CPU0/cRetErrStatuses               0 count
/IEM/CPU0/cRetInfStatuses          690529 count
/IEM/CPU0/cRetInstrNotImplemented        0 count
/IEM/CPU0/cbWritten               1002223 bytes
/IOM/MmioMappingsStale                  0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/IOM/MmioTooDeepRecursion               0 times
/MM/HyperHeap/cbFree              1994752 bytes
/MM/HyperHeap/cbHeap              2096832 bytes
/PDM/BlkCache/cbCached                  0 bytes
/PDM/BlkCache/cbCachedFru               0 bytes
/PDM/BlkCache/cbCachedMruIn             0 bytes
/PDM/BlkCache/cbCachedMruOut            0 bytes
/PDM/BlkCache/cbMax               5242880 bytes
/PDM/CritSects/8237A#0Auto/ContentionR3        0 times
/PDM/CritSects/8237A#0Auto/ContentionRZLock        0 times
/PDM/CritSects/8237A#0Auto/ContentionRZUnlock        0 times
/PDM/CritSects/AC'97/ContentionR3        0 times
/PDM/CritSects/AC'97/ContentionRZLock        0 times
/PDM/CritSects/AC'97/ContentionRZUnlock        0 times
/PDM/CritSects/AHCI#0/ContentionR3        4 times
/PDM/CritSects/AHCI#0/ContentionRZLock        1 times
/PDM/CritSects/AHCI#0/ContentionRZUnlock        0 times
/PDM/CritSects/ATA#0-Ctl/ContentionR3        0 times
/PDM/CritSects/ATA#0-Ctl/ContentionRZLock        0 times
/PDM/CritSects/ATA#0-Ctl/ContentionRZUnlock        0 times
/PDM/CritSects/ATA#0-Req/ContentionR3        0 times
/PDM/CritSects/ATA#0-Req/ContentionRZLock        0 times
/PDM/CritSects/ATA#0-Req/ContentionRZUnlock        0 times
/PDM/CritSects/ATA#1-Ctl/ContentionR3        9 times
/PDM/CritSects/ATA#1-Ctl/ContentionRZLock        0 times
/PDM/CritSects/ATA#1-Ctl/ContentionRZUnlock        0 times
/PDM/CritSects/ATA#1-Req/ContentionR3        0 times
/PDM/CritSects/ATA#1-Req/ContentionRZLock        0 times
/PDM/CritSects/ATA#1-Req/ContentionRZUnlock        0 times
/PDM/CritSects/E1000#0/ContentionR3       69 times
/PDM/CritSects/E1000#0/ContentionRZLock        0 times
/PDM/CritSects/E1000#0/ContentionRZUnlock        0 times
/PDM/CritSects/E1000#0RX/ContentionR3       10 times
/PDM/CritSects/E1000#0RX/ContentionRZLock        2 times
/PDM/CritSects/E1000#0RX/ContentionRZUnlock        0 times
/PDM/CritSects/E1000#0TX/ContentionR3        0 times
/PDM/CritSects/E1000#0TX/ContentionRZLock        0 times
/PDM/CritSects/E1000#0TX/ContentionRZUnlock        0 times
/PDM/CritSects/GIMDev#0Auto/ContentionR3        0 times
/PDM/CritSects/GIMDev#0Auto/ContentionRZLock        0 times
/PDM/CritSects/GIMDev#0Auto/ContentionRZUnlock        0 times
/PDM/CritSects/MM-HYPER/ContentionR3        0 times
/PDM/CritSects/MM-HYPER/ContentionRZLock        0 times
/PDM/CritSects/MM-HYPER/ContentionRZUnlock        0 times
/PDM/CritSects/NOP/ContentionR3         0 times
/PDM/CritSects/NOP/ContentionRZLock        0 times
/PDM/CritSects/NOP/ContentionRZUnlock        0 times
/PDM/CritSects/OHCI#0Irq/ContentionR3        0 times
/PDM/CritSects/OHCI#0Irq/ContentionRZLock        0 times
/PDM/CritSects/OHCI#0Irq/ContentionRZUnlock        0 times
/PDM/CritSects/PDM/ContentionR3         3 times
/PDM/CritSects/PDM/ContentionRZLock        0 times
/PDM/CritSects/PDM/ContentionRZUnlock        0 times
/PDM/CritSects/PGM/ContentionR3      6568 times
/PDM/CritSects/PGM/ContentionRZLock     1281 times
/PDM/CritSects/PGM/ContentionRZUnlock        0 times
/PDM/CritSects/TM Timer Lock/ContentionR3        0 times
/PDM/CritSects/TM Timer Lock/ContentionRZLock        0 times
/PDM/CritSects/TM Timer Lock/ContentionRZUnlock        0 times
/PDM/CritSects/TM VirtualSync Lock/ContentionR3        0 times
/PDM/CritSects/TM VirtualSync Lock/ContentionRZLock        0 times
/PDM/CritSects/TM VirtualSync Lock/ContentionRZUnlock        0 times
/PDM/CritSects/VGA#0/ContentionR3       23 times
/PDM/CritSects/VGA#0/ContentionRZLock        3 times
/PDM/CritSects/VGA#0/ContentionRZUnlock        0 times
/PDM/CritSects/VGA#0_IRQ/ContentionR3        0 times
/PDM/CritSects/VGA#0_IRQ/ContentionRZLock        0 times
/PDM/CritSects/VGA#0_IRQ/ContentionRZUnlock        0 times
/PDM/CritSects/VMMDev#0/ContentionR3        1 times
/PDM/CritSects/VMMDev#0/ContentionRZLock        0 times
/PDM/CritSects/VMMDev#0/ContentionRZUnlock        0 times
/PDM/CritSects/acpi#0/ContentionR3        0 times
/PDM/CritSects/acpi#0/ContentionRZLock        0 times
/PDM/CritSects/acpi#0/ContentionRZUnlock        0 times
/PDM/CritSects/mc146818#0Auto/ContentionR3        0 times
/PDM/CritSects/mc146818#0Auto/ContentionRZLock        0 times
/PDM/CritSects/mc146818#0Auto/ContentionRZUnlock        0 times
/PDM/CritSects/pcarch#0Auto/ContentionR3        0 times
/PDM/CritSects/pcarch#0Auto/ContentionRZLock        0 times
/PDM/CritSects/pcarch#0Auto/ContentionRZUnlock        0 times
/PDM/CritSects/pcbios#0Auto/ContentionR3        0 times
/PDM/CritSects/pcbios#0Auto/ContentionRZLock        0 times
/PDM/CritSects/pcbios#0Auto/ContentionRZUnlock        0 times
/PDM/CritSects/pckbd#0Auto/ContentionR3        0 times
/PDM/CritSects/pckbd#0Auto/ContentionRZLock        0 times
/PDM/CritSects/pckbd#0Auto/ContentionRZUnlock        0 times
/PDM/CritSects/pit#0/ContentionR3        0 times
/PDM/CritSects/pit#0/ContentionRZLock        0 times
/PDM/CritSects/pit#0/ContentionRZUnlock        0 times
/PDM/CritSects/usb-ohci#0Auto/ContentionR3        0 times
/PDM/CritSects/usb-ohci#0Auto/ContentionRZLock        0 times
/PDM/CritSects/usb-ohci#0Auto/ContentionRZUnlock        0 times
/PDM/CritSectsRw/IOM Lock/ContentionR3EnterExcl        0 times
/PDM/CritSectsRw/IOM Lock/ContentionR3EnterShared        0 times
/PDM/CritSectsRw/IOM Lock/ContentionRZEnterExcl        0 times
/PDM/CritSectsRw/IOM Lock/ContentionRZEnterShared        0 times
/PDM/CritSectsRw/IOM Lock/ContentionRZLeaveExcl        0 times
/PDM/CritSectsRw/IOM Lock/ContentionRZLeaveShared        0 times
/PDM/CritSectsRw/IOM Lock/R3EnterExcl      258 times
/PDM/CritSectsRw/IOM Lock/R3EnterShared   617814 times
/PDM/CritSectsRw/IOM Lock/RZEnterExcl        0 times
/PDM/CritSectsRw/IOM Lock/RZEnterShared  2070491 times
/PDM/Queue/DevHlp/AllocFailures         0 times
/PDM/Queue/DevHlp/Flush                 0 calls
/PDM/Queue/DevHlp/FlushLeftovers        0 times
/PDM/Queue/DevHlp/Insert                0 calls
/PDM/Queue/DevHlp/cItems                8 count
/PDM/Queue/DevHlp/cbItem               64 bytes
/PDM/Queue/Keyboard/AllocFailures        0 times
/PDM/Queue/Keyboard/Flush               0 calls
/PDM/Queue/Keyboard/FlushLeftovers        0 times
/PDM/Queue/Keyboard/Insert           3255 calls
/PDM/Queue/Keyboard/cItems             64 count
/PDM/Queue/Keyboard/cbItem             32 bytes
/PDM/Queue/Mouse/AllocFailures          0 times
/PDM/Queue/Mouse/Flush                  0 calls
/PDM/Queue/Mouse/FlushLeftovers         0 times
/PDM/Queue/Mouse/Insert                 0 calls
/PDM/Queue/Mouse/cItems               128 count
/PDM/Queue/Mouse/cbItem                48 bytes
/PDM/Queue/Mouse_1/AllocFailures        0 times
/PDM/Queue/Mouse_1/Flush                0 calls
/PDM/Queue/Mouse_1/FlushLeftovers        0 times
/PDM/Queue/Mouse_1/Insert           26576 calls
/PDM/Queue/Mouse_1/cItems             128 count
/PDM/Queue/Mouse_1/cbItem              48 bytes
/PDM/Tasks/000-E1000-Xmit-retriggered       53 times
/PDM/Tasks/000-E1000-Xmit-runs       1909 times
/PGM/CPU0/cA20Changes                   2 times
/PGM/CPU0/cGuestModeChanges         15744 times
/PGM/ChunkR3Map/Mapped               1472 count
/PGM/ChunkR3Map/Unmapped                0 count
/PGM/ChunkR3Map/c                    1472 count
/PGM/ChunkR3Map/cMax             4294967295 count
/PGM/LargePage/Recheck                  0 times
/PGM/LargePage/Refused                  0 times
/PGM/LargePage/Reused                   0 times
/PGM/Mmio2QueryAndResetDirtyBitmap        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/PGM/Page/cAllPages               1054256 count
/PGM/Page/cBalloonedPages               0 count
/PGM/Page/cHandyPages                  56 count
/PGM/Page/cLargePages                   0 count
/PGM/Page/cLargePagesDisabled           0 count
/PGM/Page/cMonitoredPages               0 count
/PGM/Page/cPrivatePages            758763 count
/PGM/Page/cPureMmioPages               69 count
/PGM/Page/cReadLockedPages              0 count
/PGM/Page/cReusedSharedPages            0 count
/PGM/Page/cSharedPages                  0 count
/PGM/Page/cWriteLockedPages             0 count
/PGM/Page/cWrittenToPages               0 count
/PGM/Page/cZeroPages               295424 count
/PGM/Pool/Grow                    1177911 ticks (     3533734 ticks,       3 times, max   2222240, min  644682)
/PGM/ShMod/Check                        0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/PGM/cRelocations                       0 times
/PROF/CPU0/EM/Capped                    0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/PROF/CPU0/EM/ForcedActions        744182 times
/PROF/CPU0/EM/Halted               715296 times
/PROF/CPU0/EM/NEMExec                   0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/PROF/CPU0/EM/NEMExecuteCalled          0 times
/PROF/CPU0/EM/RAWTotal                  0 times
/PROF/CPU0/EM/REMTotal                  0 times
/PROF/CPU0/EM/RecordedExits       5467061 times
/PROF/CPU0/EM/Total              8051641346352 ticks/call (8051641346352 ticks,       1 times, max 8051641346352, min 8051641346352)
/PROF/CPU0/VM/Halt/Block          3035387 ns/call (2299467272886 ticks,  757553 times, max  28775339, min       1)
/PROF/CPU0/VM/Halt/BlockInsomnia   592999 ns/call ( 78709357402 ticks,  132731 times, max  28775339, min       1)
/PROF/CPU0/VM/Halt/BlockOnTime    3367086 ns/call (1499558937538 ticks,  445358 times, max   8225063, min       1)
/PROF/CPU0/VM/Halt/BlockOverslept   469179 ns/call ( 84200791088 ticks,  179464 times, max   7322577, min   50002)
/PROF/CPU0/VM/Halt/R0HaltBlock   14925752 ns/call (  2358268820 ticks,     158 times, max  15722486, min  782165)
/PROF/CPU0/VM/Halt/R0HaltBlockInsomnia 11903126 ns/call (   190450017 ticks,      16 times, max  15497929, min  782165)
/PROF/CPU0/VM/Halt/R0HaltBlockOnTime 15301137 ns/call (  1637221710 ticks,     107 times, max  15635446, min 4633593)
/PROF/CPU0/VM/Halt/R0HaltBlockOverslept    95203 ns/call (     3332130 ticks,      35 times, max    167377, min   51945)
/PROF/CPU0/VM/Halt/R0HaltExec           0 times
/PROF/CPU0/VM/Halt/R0HaltExec/FromBlock        0 times
/PROF/CPU0/VM/Halt/R0HaltExec/FromSpin        0 times
/PROF/CPU0/VM/Halt/R0HaltHistoryCounter   687855 times
/PROF/CPU0/VM/Halt/R0HaltHistorySucceeded        0 times
/PROF/CPU0/VM/Halt/R0HaltHistoryToRing3      242 times
/PROF/CPU0/VM/Halt/R0HaltToR3      687855 times
/PROF/CPU0/VM/Halt/R0HaltToR3/FromSpin        0 times
/PROF/CPU0/VM/Halt/R0HaltToR3/Other   687697 times
/PROF/CPU0/VM/Halt/R0HaltToR3/PendingFF        0 times
/PROF/CPU0/VM/Halt/R0HaltToR3/PostWaitNoInt      155 times
/PROF/CPU0/VM/Halt/R0HaltToR3/PostWaitPendingFF        3 times
/PROF/CPU0/VM/Halt/R0HaltToR3/SmallDelta        0 times
/PROF/CPU0/VM/Halt/Timers            4133 ns/call (  6096323602 ticks, 1474849 times, max   4161502, min       2)
/PROF/CPU0/VM/Halt/Yield             3708 ns/call (       92708 ticks,      25 times, max     25592, min       1)
/Public/NetAdapter/0/BytesReceived 25983654 bytes
/Public/NetAdapter/0/BytesTransmitted   163467 bytes
/Public/NetAdapter/0/e1000              0 
/Public/Storage/AHCI0/Port0/BytesRead 1558858240 bytes
/Public/Storage/AHCI0/Port0/BytesWritten 1203659776 bytes
/Public/Storage/AHCI0/Port0/QueryBufAttempts        0 count
/Public/Storage/AHCI0/Port0/QueryBufSuccess        0 count
/Public/Storage/AHCI0/Port0/ReqsFlush      620 count
/Public/Storage/AHCI0/Port0/ReqsRead    41320 count
/Public/Storage/AHCI0/Port0/ReqsSubmitted    46757 count
/Public/Storage/AHCI0/Port0/ReqsSucceeded    46757 count
/Public/Storage/AHCI0/Port0/ReqsWrite     4817 count
/Public/Storage/PIIX3IDE0/Port2/QueryBufAttempts        0 count
/Public/Storage/PIIX3IDE0/Port2/QueryBufSuccess        0 count
/SELM/LoadHidSel/GstReadErrors          0 times
/SELM/LoadHidSel/NoGoodGuest            0 times
/TM/CPU/00/cNsExecuting          76403646676 ns
/TM/CPU/00/cNsHalted             2306790317085 ns
/TM/CPU/00/cNsOther              54943989943 ns
/TM/CPU/00/cNsTotal              2438137953704 ns
/TM/CPU/00/cPeriodsExecuting      5467061 count
/TM/CPU/00/cPeriodsHalted          714657 count
/TM/CPU/00/pctExecuting                63 %
/TM/CPU/00/pctHalted                   30 %
/TM/CPU/00/pctOther                     6 %
/TM/CPU/pctExecuting                   63 %
/TM/CPU/pctHalted                      30 %
/TM/CPU/pctOther                        6 %
/TM/MaxHzHint                           0 Hz
/TM/PIT/Handler                         0 ticks/call (           0 ticks,       0 times, max         0, min      -1)
/TM/PIT/Irq                             0 times
/TM/R0/1nsSteps                     25681 times
/TM/R3/1nsSteps                    225371 times
/TM/TSC/offCPU0                  46938683227815 ticks
/TM/VirtualSync/CurrentOffset      242530 ns
/VUSB/0/cUrbsInPool                     0 count
********************* End of statistics **********************
VUSB: Detached 'HidMouse' from port 1 on RootHub#0
NAT: Zone(nm:mbuf_cluster, used:0)
NAT: Zone(nm:mbuf_packet, used:0)
NAT: Zone(nm:mbuf, used:1)
NAT: Zone(nm:mbuf_jumbo_pagesize, used:0)
NAT: Zone(nm:mbuf_jumbo_9k, used:0)
NAT: Zone(nm:mbuf_jumbo_16k, used:0)
NAT: Zone(nm:mbuf_ext_refcnt, used:0)
E1000#0: Interrupt attempts: 22923
E1000#0: Interrupts raised : 5486
E1000#0: Interrupts lowered: 889
E1000#0: ICR outside ISR   : 0
E1000#0: IMS raised ints   : 1178
E1000#0: Interrupts skipped: 8913
E1000#0: Masked interrupts : 8524
E1000#0: Early interrupts  : 0
E1000#0: Late interrupts   : 189
E1000#0: Lost interrupts   : 0
E1000#0: Interrupts by RX  : 17658
E1000#0: Interrupts by TX  : 1961
E1000#0: Interrupts by ICS : 1206
E1000#0: Interrupts by RDTR: 0
E1000#0: Interrupts by RDMT: 0
E1000#0: Interrupts by TXQE: 0
E1000#0: TX int delay asked: 0
E1000#0: TX delayed:         0
E1000#0: TX delay expired:   0
E1000#0: TX no report asked: 2052
E1000#0: TX abs timer expd : 0
E1000#0: TX int timer expd : 0
E1000#0: RX abs timer expd : 0
E1000#0: RX int timer expd : 0
E1000#0: TX CTX descriptors: 1916
E1000#0: TX DAT descriptors: 2052
E1000#0: TX LEG descriptors: 45
E1000#0: Received frames   : 17658
E1000#0: Transmitted frames: 1961
E1000#0: TX frames up to 1514: 1961
E1000#0: TX frames up to 2962: 0
E1000#0: TX frames up to 4410: 0
E1000#0: TX frames up to 5858: 0
E1000#0: TX frames up to 7306: 0
E1000#0: TX frames up to 8754: 0
E1000#0: TX frames up to 16384: 0
E1000#0: TX frames up to 32768: 0
E1000#0: Larger TX frames    : 0
E1000#0: Max TX Delay        : 0
GIM: KVM: Resetting MSRs
Changing the VM state from 'DESTROYING' to 'TERMINATED')VBOXLOG";

// Cuts the text at the newline character only, so spaces, colons and quotes inside a line do not
// divide it. The text starts right after the opening parenthesis and has no newline after
// 'TERMINATED', and it holds no blank lines, so there is no empty piece at the start, middle or
// end; keep it so when editing, or callers may meet an empty log line. The split runs again on
// each call and the vector is returned by value, so a caller can change its lines, for example to
// put in other counters, without touching kTeardown or another caller's list.
std::vector<std::string> teardown_lines() { return split(kTeardown, '\n'); }

}  // namespace vboxsim
