# cmake -DIMAGE=path -DOUT=header -P image_digest.cmake: the header a test
# port module names its image with (SHA-256 and size).
file(SHA256 ${IMAGE} digest)
file(SIZE ${IMAGE} size)
file(WRITE ${OUT}.new "#define PORT_MODULE_IMAGE_SHA256 \"${digest}\"\n#define PORT_MODULE_IMAGE_SIZE ${size}ull\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
