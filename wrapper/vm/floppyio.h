// A two-way message channel between the host and a VM guest through a
// floppy-disk image file: each side writes text into its own area of the
// image and raises a control byte; the other side reads it and clears it.
#ifndef LARKSPINDLE_FLOPPYIO_H
#define LARKSPINDLE_FLOPPYIO_H

#include <exception>
#include <fstream>
#include <memory>
#include <string>

// Construction flags (bits).
constexpr int F_NORESET = 1;   // do not zero the image after opening
constexpr int F_NOCREATE = 2;  // keep an existing image; create only if missing
constexpr int F_SYNC = 4;      // send/receive wait for the peer
constexpr int F_THROW = 8;     // report errors by throwing FloppyIOException
constexpr int F_GUEST = 16;    // act as the guest side

// Image layout.
constexpr int FLOPPY_IMAGE_SIZE = 28672;
constexpr int FLOPPY_AREA_SIZE = 14335;  // each data area; a message is one less

class FloppyIOException : public std::exception {
public:
    int code = 0;
    std::string message;

    FloppyIOException() = default;
    FloppyIOException(int c, const std::string& m) : code(c), message(m) {}
    ~FloppyIOException() override;
    // The message, ". Error code = " and the code; valid as long as this object.
    const char* what() const noexcept override;

private:
    mutable std::string what_text;
};

// The process-wide instance; every throw fills it and throws a copy.
extern FloppyIOException floppyIOException;

class FloppyIO {
public:
    int inputOffset;
    int inputSize;
    int outputOffset;
    int outputSize;
    int controlInOffset;
    int controlOutOffset;
    bool synchronizedMode;
    int syncTimeout;  // seconds; 0 waits for ever
    int errorCode;
    std::string errorText;
    bool throwErrors;
    std::unique_ptr<std::fstream> stream;
    int imageSize;

    FloppyIO(const char* filename, int flags = 0);
    virtual ~FloppyIO();
    FloppyIO(const FloppyIO&) = delete;
    FloppyIO& operator=(const FloppyIO&) = delete;

    // Number of bytes sent (at most 14334), or a negative error code.
    int send(std::string text);
    // Length of the text received into *out, or a negative error code.
    int receive(std::string* out);
    // The text of the last successful receive.
    std::string receive();
    // Zeroes the whole image.
    void reset();
    // Forgets the error state.
    void clear();
    // No error recorded and the stream in good state.
    bool ready();

private:
    int setError(int code, const std::string& text);
    int waitForSync(int offset, char value, int timeout);
};

#endif
