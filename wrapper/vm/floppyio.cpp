// The floppy channel itself: the image file, its two areas and their
// control bytes (see vm/floppyio.h).
#include "vm/floppyio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "filesys.h"
#include "platform.h"
#include "util.h"

FloppyIOException floppyIOException;

FloppyIOException::~FloppyIOException() {}

const char* FloppyIOException::what() const noexcept {
    try {
        what_text = message + ". Error code = " + std::to_string(code);
    } catch (...) {
        return "FloppyIOException";
    }
    return what_text.c_str();
}

FloppyIO::FloppyIO(const char* filename, int flags) {
    if (flags & F_GUEST) {
        inputOffset = 0;
        outputOffset = FLOPPY_AREA_SIZE;
        controlInOffset = FLOPPY_IMAGE_SIZE - 2;
        controlOutOffset = FLOPPY_IMAGE_SIZE - 1;
    } else {
        inputOffset = FLOPPY_AREA_SIZE;
        outputOffset = 0;
        controlInOffset = FLOPPY_IMAGE_SIZE - 1;
        controlOutOffset = FLOPPY_IMAGE_SIZE - 2;
    }
    inputSize = FLOPPY_AREA_SIZE;
    outputSize = FLOPPY_AREA_SIZE;
    synchronizedMode = (flags & F_SYNC) != 0;
    syncTimeout = 5;
    errorCode = 0;
    throwErrors = (flags & F_THROW) != 0;
    imageSize = FLOPPY_IMAGE_SIZE;
    stream.reset(new std::fstream());

    // The image lies in the slot: a link, FIFO or device planted at its name
    // is replaced by a new regular file before the stream opens the name, so
    // that the stream neither writes through it nor blocks on it.
    PLATFORM_FILE_INFO st;
    if (platform_path_info(filename, st) && !st.regular) {
        int fd = open_own_file(filename, O_RDWR | O_CREAT | O_TRUNC);
        if (fd < 0) {
            setError(-3, "Error while creating floppy I/O file!");
            return;
        }
        close(fd);
        flags &= ~F_NORESET;  // the new file holds nothing worth keeping
    }

    const std::ios::openmode rw = std::ios::in | std::ios::out | std::ios::binary;
    if (!(flags & F_NOCREATE)) {
        stream->open(filename, rw | std::ios::trunc);
        if (!stream->is_open()) {
            setError(-3, "Error while creating floppy I/O file!");
            return;
        }
    } else {
        stream->open(filename, rw);
        if (!stream->is_open()) {
            stream->clear();
            stream->open(filename, rw | std::ios::trunc);
            if (!stream->is_open()) {
                setError(-3,
                         "Error while creating floppy I/O file, because it wasn't found even "
                         "though F_NOCREATE was specified!");
                return;
            }
            // A new file holds nothing worth keeping.
            flags &= ~F_NORESET;
        }
    }
    // The stream throws only once it is open, so that a failed first open
    // can still fall back to creating the file and be reported as ours.
    if (throwErrors) stream->exceptions(std::ios::badbit | std::ios::failbit);
    if (!(flags & F_NORESET)) reset();
}

FloppyIO::~FloppyIO() {
    if (stream) {
        stream->exceptions(std::ios::goodbit);
        stream->close();
    }
}

bool FloppyIO::ready() {
    return errorCode == 0 && stream && stream->good();
}

void FloppyIO::clear() {
    errorCode = 0;
    errorText.clear();
    if (stream) stream->clear();
}

void FloppyIO::reset() {
    if (!ready()) {
        setError(-4, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(imageSize, 0);
    stream->seekp(0, std::ios::beg);
    stream->write(zeros.data(), imageSize);
    stream->flush();
}

int FloppyIO::send(std::string text) {
    if (!ready()) return setError(-4, "Stream is not ready!");

    std::vector<char> buf(outputSize, 0);
    size_t n = text.size();
    if (n > (size_t)(outputSize - 1)) n = outputSize - 1;
    memcpy(buf.data(), text.data(), n);

    if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while sending!");
    stream->seekp(outputOffset, std::ios::beg);
    stream->write(buf.data(), outputSize);
    if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while sending!");

    stream->seekp(controlOutOffset, std::ios::beg);
    stream->put(1);
    stream->flush();
    // A control byte that never reached the image is no message sent.
    if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while sending!");

    if (synchronizedMode) {
        int rc = waitForSync(controlOutOffset, 0, syncTimeout);
        if (rc < 0) return rc;
    }
    return (int)n;
}

int FloppyIO::receive(std::string* out) {
    if (!ready()) return setError(-4, "Stream is not ready!");
    if (synchronizedMode) {
        int rc = waitForSync(controlInOffset, 1, syncTimeout);
        if (rc < 0) return rc;
    }
    if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while receiving!");

    std::vector<char> buf(inputSize, 0);
    stream->seekg(inputOffset, std::ios::beg);
    stream->read(buf.data(), inputSize);
    // A short or unreadable image is an error, not an empty message, and is
    // not acknowledged.
    if (!stream->good()) return setError(-1, "I/O Stream reported no-good state while receiving!");

    stream->seekp(controlInOffset, std::ios::beg);
    stream->put(0);
    stream->flush();

    size_t len = strnlen(buf.data(), buf.size());
    out->assign(buf.data(), len);
    return (int)len;
}

std::string FloppyIO::receive() {
    static std::string last;
    receive(&last);
    return last;
}

int FloppyIO::waitForSync(int offset, char value, int timeout) {
    double start = floor(monotonic_time());
    while (timeout == 0 || floor(monotonic_time()) <= start + timeout) {
        if (!stream->good()) {
            return setError(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        // An absolute seek drops what the stream buffered, so the peer's
        // writes are seen.
        stream->seekg(offset, std::ios::beg);
        char c = 0;
        stream->read(&c, 1);
        if (!stream->good()) {
            return setError(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        if (c == value) return 0;
        korva_sleep(0.25);
    }
    return setError(-2, "Timed-out while waiting for sync!");
}

int FloppyIO::setError(int code, const std::string& text) {
    errorCode = code;
    if (errorText.empty()) {
        errorText = text;
    } else {
        errorText = text + " (" + errorText + ")";
    }
    if (throwErrors) {
        floppyIOException.code = code;
        floppyIOException.message = text;
        throw FloppyIOException(floppyIOException);
    }
    return code;
}
