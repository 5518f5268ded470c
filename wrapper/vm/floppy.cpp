// The VM's side of the floppy channel: what the controller sends to the
// guest and reads from it through the floppy image.
#include "vm/floppyio.h"
#include "vm/vm.h"

int VBOX_VM::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->send(data);
    return 0;
}

int VBOX_VM::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    data = floppy_channel->receive();
    return 0;
}

