console.log("a??=b \\ \" \x00");
