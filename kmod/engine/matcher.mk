# Object list of the matcher for the kernel module that embeds it:
#   include $(src)/matcher.mk
#   dipengine-y += $(dpi_match_objs)
# The same sources build the user-space library dpi_match (CMakeLists.txt).
dpi_match_objs := dpi_ac.o dpi_compile.o dpi_match.o dpi_readers.o quic.o
# The QUIC reader's ciphers in the kernel (quic_crypto_kernel.h): the
# engine module adds these; user space links quic_crypto_evp.c instead.
dpi_quic_kernel_objs := quic_crypto_kernel.o
